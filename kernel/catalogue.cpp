// The catalogue's operations, generated from its lists: every record is read field by
// field through a structured binding, and its format is checked against the field types
// at compile time, so a record and its format cannot drift apart.
#include "kernel/catalogue.h"

#include <cstddef>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace {

// Ties the N fields of a record, in declaration order.
template <std::size_t N, typename R>
auto fields_of(R& r)
{
    // A structured binding must name exactly as many variables as the record has fields, so each
    // count needs its own branch. The tuple holds references into r and must not outlive it.
    if constexpr (N == 1) { auto& [a] = r; return std::tie(a); }
    else if constexpr (N == 2) { auto& [a, b] = r; return std::tie(a, b); }
    else if constexpr (N == 3) { auto& [a, b, c] = r; return std::tie(a, b, c); }
    else if constexpr (N == 4) { auto& [a, b, c, d] = r; return std::tie(a, b, c, d); }
    else if constexpr (N == 5) { auto& [a, b, c, d, e] = r; return std::tie(a, b, c, d, e); }
    else if constexpr (N == 6) { auto& [a, b, c, d, e, f] = r; return std::tie(a, b, c, d, e, f); }
    else if constexpr (N == 7) { auto& [a, b, c, d, e, f, g] = r; return std::tie(a, b, c, d, e, f, g); }
    else if constexpr (N == 8) {
        auto& [a, b, c, d, e, f, g, h] = r;
        return std::tie(a, b, c, d, e, f, g, h);
    } else if constexpr (N == 9) {
        auto& [a, b, c, d, e, f, g, h, i] = r;
        return std::tie(a, b, c, d, e, f, g, h, i);
    } else if constexpr (N == 11) {
        auto& [a, b, c, d, e, f, g, h, i, j, k] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k);
    } else if constexpr (N == 14) {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l, m, n] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    } else {
        // The condition depends on N, so it is judged only when this branch is instantiated. A
        // record of 12 fields, for example, stops the build here until a branch is added.
        static_assert(N == 0, "add a binding for this field count");
    }
}

// What a field or a letter is: '2' 16-bit, '4' 32-bit, 's' text, 'M' block.
template <typename T>
constexpr char field_kind()
{
    using U = std::remove_cvref_t<T>;
    // References and const are stripped first, because the tuple's element types are references.
    // Signed and unsigned 32-bit fields count as the same kind.
    if constexpr (std::is_same_v<U, uint16_t>)
        return '2';
    else if constexpr (std::is_same_v<U, uint32_t> || std::is_same_v<U, int32_t>)
        return '4';
    else if constexpr (std::is_same_v<U, const char*>)
        return 's';
    else if constexpr (std::is_same_v<U, const uint8_t*>)
        return 'M';
    else
        return '?';
}

// An unknown letter yields '!' while an unknown field type yields '?', so two unknowns never pass
// as a match.
constexpr char letter_kind(char letter)
{
    switch (letter) {
        case 'b': case 'c': case 'd': case 'w': case 'B': case 'm': return '2';
        case 'l': case 'q': case 'h': return '4';
        case 's': return 's';
        case 'M': case 'H': return 'M';
        default: return '!';
    }
}

// One letter stands for one field, so this count also serves as N for the binding: "dqmMq" gives
// 5. It is constexpr because the layouts need it at compile time.
constexpr std::size_t letter_count(const char* format)
{
    std::size_t n = 0;
    while (format[n]) ++n;
    return n;
}

template <typename R, std::size_t... I>
constexpr bool kinds_match(const char* format, std::index_sequence<I...>)
{
    using Fields = decltype(fields_of<sizeof...(I)>(std::declval<R&>()));
    return ((letter_kind(format[I]) == field_kind<std::tuple_element_t<I, Fields>>()) && ...);
}

// Values as the codec's variable argument list takes them.
inline int wire(uint16_t v) { return v; }
inline int32_t wire(int32_t v) { return v; }
// The 32 bits are kept as they are: 4294967295 travels as -1 and has the same bit pattern on the
// wire.
inline int32_t wire(uint32_t v) { return static_cast<int32_t>(v); }
inline const char* wire(const char* v) { return v; }
inline const void* wire(const uint8_t* v) { return v; }

// With a null buffer this only measures the message; with a real one it writes it. Callers run it
// twice on the same unchanged record, so both passes agree on the length.
template <std::size_t N, typename R>
uint16_t put_record(const R& message, const char* format, uint8_t* buffer)
{
    return std::apply([&](const auto&... f) { return message_put(buffer, format, wire(f)...); },
                      fields_of<N>(message));
}

template <std::size_t N, typename R>
uint16_t put_new(const R& message, const char* format, uint8_t** block)
{
    *block = nullptr;
    uint16_t length = put_record<N>(message, format, nullptr);
    // A length of 0 is the failure value, and *block is already null by then, so the caller has
    // nothing to free.
    if (length == 0) return 0;
    auto* data = static_cast<uint8_t*>(heap_alloc(nullptr, length, __FILE__, __LINE__));
    if (!data) return 0;
    put_record<N>(message, format, data);
    *block = data;
    return length;
}

// Messages up to this size are encoded on the stack for sending: event_post copies the
// body, so the only allocation of a send is the event's own.
constexpr uint16_t SEND_BUFFER = 1024;

template <std::size_t N, typename R>
int send_record(QueueId to, QueueId reply_to, const char* event, const char* accept,
                const char* reject, const char* expire, uint16_t timeout, const R& message,
                const char* format)
{
    uint16_t length = put_record<N>(message, format, nullptr);
    if (length == 0) return -1;
    // A message of exactly 1024 bytes still uses the stack; one of 1025 takes the heap path below.
    if (length <= SEND_BUFFER) {
        uint8_t buffer[SEND_BUFFER];
        put_record<N>(message, format, buffer);
        return event_post(to, reply_to, event, buffer, length, accept, reject, expire, timeout);
    }
    auto* data = static_cast<uint8_t*>(heap_alloc(nullptr, length, __FILE__, __LINE__));
    if (!data) return -1;
    put_record<N>(message, format, data);
    // The result is held back so that the block is freed whether or not the post succeeded.
    int result = event_post(to, reply_to, event, data, length, accept, reject, expire, timeout);
    heap_free(data);
    return result;
}

// Frees each pointer field and then the record, skipping the numbers. It therefore suits only
// records made by get_record: one whose texts are literals or borrowed from elsewhere must not
// come here. The fields point to const data, hence the cast.
template <std::size_t N, typename R>
void free_record(R* message)
{
    if (!message) return;
    std::apply(
        [](auto&... f) {
            auto release = [](auto& field) {
                if constexpr (std::is_pointer_v<std::remove_reference_t<decltype(field)>>)
                    heap_free(const_cast<void*>(static_cast<const void*>(field)));
            };
            (release(f), ...);
        },
        fields_of<N>(*message));
    heap_free(message);
}

template <std::size_t N, typename R>
R* get_record(const void* body, uint16_t size, const char* format)
{
    auto* message = static_cast<R*>(heap_alloc(nullptr, sizeof(R), __FILE__, __LINE__));
    if (!message) return nullptr;
    // Cleared first so that a pointer field the decoder leaves alone, such as a block of size 0,
    // is null when free_record reaches it.
    std::memset(static_cast<void*>(message), 0, sizeof(R));
    // The decoder receives bare addresses and cannot see the field types. The compile-time check
    // of the format is what keeps it from writing 32 bits into a 16-bit field and over its
    // neighbour.
    int result = std::apply(
        [&](auto&... f) { return message_get_sized(body, size, format, static_cast<void*>(&f)...); },
        fields_of<N>(*message));
    if (result != 0) {
        heap_free(message);
        return nullptr;
    }
    return message;
}

// Each message's format, by record type.
template <typename R>
struct layout;

#define ORVANE_LAYOUT(name, text)                                                              \
    template <>                                                                                \
    struct layout<name> {                                                                      \
        static constexpr const char* format = text;                                            \
        static constexpr std::size_t count = letter_count(text);                               \
    };                                                                                         \
    static_assert(kinds_match<name>(text, std::make_index_sequence<letter_count(text)>()),    \
                  "fields of " #name " do not match " text);
// Gives each listed message its layout and checks it at once, so a format that disagrees with its
// record stops the build. A new message needs both its record and its line in the list.
ORVANE_MESSAGES(ORVANE_LAYOUT)
#undef ORVANE_LAYOUT

}  // namespace

// The field count is passed explicitly because it cannot be deduced from the record, whose type
// is. For wsx_cancel this becomes put_new<2> with the format "ss".
#define ORVANE_DEFINE_PUT(name, text)                                              \
    uint16_t put_##name(const name& message, uint8_t** block)                      \
    {                                                                              \
        return put_new<layout<name>::count>(message, layout<name>::format, block); \
    }
ORVANE_MESSAGES(ORVANE_DEFINE_PUT)
#undef ORVANE_DEFINE_PUT

#define ORVANE_DEFINE_SEND(function, name, event)                                              \
    int function(QueueId to, QueueId reply_to, const char* accept, const char* reject,        \
                 const char* expire, uint16_t timeout, const name& message)                   \
    {                                                                                          \
        return send_record<layout<name>::count>(to, reply_to, event, accept, reject, expire,   \
                                                timeout, message, layout<name>::format);       \
    }
ORVANE_SENDERS(ORVANE_DEFINE_SEND)
#undef ORVANE_DEFINE_SEND

#define ORVANE_DEFINE_GET(name)                                                        \
    name* get_##name(const void* body, uint16_t size)                                  \
    {                                                                                  \
        return get_record<layout<name>::count, name>(body, size, layout<name>::format); \
    }                                                                                  \
    void free_##name(name* message) { free_record<layout<name>::count>(message); }
ORVANE_RECEIVED(ORVANE_DEFINE_GET)
#undef ORVANE_DEFINE_GET
