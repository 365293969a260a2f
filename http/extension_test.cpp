// Extension agents registering with the master: the keys of the extension table.
#include <gtest/gtest.h>

#include <vector>

#include "http/actions.h"
#include "kernel/kernel.h"
#include "kernel/message.h"
#include "request/defaults.h"
#include "util/memory.h"
#include "util/symbols.h"

namespace {

// Just enough of a master thread to call a module directly: a context and one current event whose
// body lies in this struct. No agent or dialog runs.
struct Master {
    Thread thread{};
    http_thread context{};
    Event event{};
    uint8_t body[256];

    Master() {
        thread.context = &context;
        thread.current_event = &event;
        event.body = body;
    }
    // Encodes the texts as the event's body and runs the module at once. Without c the message has
    // two texts, as a cancel needs; with c three, as an install does.
    void receive(Module module, const char* format, const char* a, const char* b, const char* c = nullptr) {
        event.body_size = c ? message_put(body, format, a, b, c) : message_put(body, format, a, b);
        module(&thread);
    }
};

TEST(ExtensionTest, InstallAndCancelKeys) {
    // Taken before the table exists, so the last check also covers the strings the modules decode
    // and free.
    uint32_t before = heap_bytes_in_use();
    wsx_table = symtab_new();
    ASSERT_NE(wsx_table, nullptr);
    Master master;
    master.receive(install_extension, "sss", "", "/Admin", "ovadmin");
    master.receive(install_extension, "sss", "Intranet", "Tools/Run", "tools");
    EXPECT_STREQ(symtab_value(wsx_table, "<any>:admin", nullptr), "ovadmin");
    EXPECT_STREQ(symtab_value(wsx_table, "<any>", nullptr), "");
    EXPECT_STREQ(symtab_value(wsx_table, "intranet:tools/run", nullptr), "tools");
    EXPECT_STREQ(symtab_value(wsx_table, "Intranet", nullptr), "") << "the host alone keeps its case";
    // Sorted by key after every registration.
    std::vector<std::string> keys;
    for (const symbol* s = wsx_table->symbols; s; s = s->next) keys.emplace_back(s->name);
    // Byte order puts "<" before "I" and "I" before "i", so the host "Intranet" comes ahead of its
    // own lower-cased key.
    EXPECT_EQ(keys, (std::vector<std::string>{"<any>", "<any>:admin", "Intranet", "intranet:tools/run"}));

    // Registered as "/Admin": the slash and the case make no difference to the key.
    master.receive(cancel_extension, "ss", "", "admin");
    master.receive(cancel_extension, "ss", "nobody", "x");  // not installed: nothing
    EXPECT_EQ(symtab_find(wsx_table, "<any>:admin"), nullptr);
    EXPECT_NE(symtab_find(wsx_table, "<any>"), nullptr) << "the host entry stays";
    symtab_free(wsx_table);
    // The table is a global; null makes a later install or cancel return early instead of using
    // freed memory.
    wsx_table = nullptr;
    EXPECT_EQ(heap_bytes_in_use(), before);
}

}  // namespace
