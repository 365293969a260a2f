/* tests/request_support.h - a request record over a configuration of the test's own
 * (with the util fixtures). */
#pragma once
#include <cstring>

#include "request/request.h"
#include "tests/util_support.h"
#include "util/symbols.h"

// ---- Request records --------------------------------------------------------------------

// A request record over a configuration of the test's own. Each test ends with the record
// reset, the configuration freed and the heap bytes in use back at the start.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        heap_.mark();
        config = symtab_new();
        ASSERT_NE(config, nullptr);
        fresh();
    }
    void TearDown() override {
        request_reset(&request);
        symtab_free(config);
        heap_.expect_back();
    }
    // Resets the record and makes it a cleared one initialised over `config`; fixtures
    // that need more of every fresh record add it in an override.
    virtual void fresh() {
        request_reset(&request);
        std::memset(&request, 0, sizeof request);
        request.config = config;
        request_init(&request);
    }

    HeapMark heap_;
    symbol_table* config = nullptr;
    http_request request{};
};
