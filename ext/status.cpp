// The live status agent: samples of the server's counters, and the page, JSON and
// metrics made from them.
#include "ext/status.h"

#include <cstdio>
#include <cstring>

#include "ext/ext.h"
#include "http/http.h"
#include "kernel/agent.h"
#include "kernel/dialog.h"
#include "kernel/kernel.h"
#include "kernel/logagent.h"
#include "kernel/message.h"
#include "request/defaults.h"
#include "request/publish.h"
#include "request/request.h"
#include "request/response.h"
#include "util/memory.h"

namespace {

// Keeps a ring of counter samples and answers web requests from it and from the live counters. The
// start-up row of the dialog installs the path, asks arktime for a clock and takes a first sample;
// after that each alarm in the serving state adds one through status_add_sample. A request is
// checked against the mask, and its query chooses between the fixed page, the JSON and the
// metrics. The script in the page then polls the JSON. Sampling and answering share the ring and
// its two indices, which change only in status_add_sample and status_clear_samples.
constexpr const char* AGENT_NAME = "ovstatus";

// The ring: the newest STATUS_HISTORY + 1 samples (one more than the deltas shown).
status_sample ring[STATUS_HISTORY + 1];
// Samples held, from 0 to STATUS_HISTORY + 1. Readers keep the age they ask for below this, as
// other slots hold no current sample.
int ring_count = 0;
// The slot the next sample goes into; once the ring is full, this is also the oldest sample.
int ring_next = 0;
int32_t started_at = 0;

const status_sample& sample_at(int age) {  // 0 = newest
    // Two ring lengths are added so that the left side of % is never negative for ages up to 300.
    // With ring_next 0 and age 0 it is -1 + 602 = 601, and 601 % 301 = 300, the last slot.
    int index = (ring_next - 1 - age + 2 * (STATUS_HISTORY + 1)) % (STATUS_HISTORY + 1);
    return ring[index];
}

status_sample current_counters() {
    return {http_state.requests_total, transferred.kilobytes, error_count, http_state.connections_current};
}

// A counter that went backwards, because it was reset or passed its 32-bit limit, gives 0 instead
// of a huge unsigned difference: 20 to 500 gives 480, 500 to 20 gives 0.
uint32_t delta(uint32_t newer, uint32_t older) { return newer >= older ? newer - older : 0; }

// Writes one array, oldest value first. It begins with a comma, so the enclosing object must
// already have a member.
void add_series(page_buffer* page, const char* name, int field) {
    page_addf(page, ",\"%s\":[", name);
    // n samples make n - 1 values: with 3 held, age 1 is compared with 2, then age 0 with 1. With
    // none or one held the loop does not run and the array stays empty.
    for (int age = ring_count - 2; age >= 0; --age) {
        const status_sample& a = sample_at(age + 1);
        const status_sample& b = sample_at(age);
        // The first three are running totals, shown as the growth between neighbouring samples.
        // Connections is a level, so the newer sample's value is used as it stands.
        uint32_t value = field == 0   ? delta(b.requests, a.requests)
                         : field == 1 ? delta(b.kilobytes, a.kilobytes)
                         : field == 2 ? delta(b.errors, a.errors)
                                      : b.connections;
        page_addf(page, "%s%u", age == ring_count - 2 ? "" : ",", value);
    }
    page_add(page, "]");
}

// Nothing is divided by time: the difference is a rate per second only because the clock samples
// once a second.
uint32_t requests_per_second() {
    return ring_count >= 2 ? delta(sample_at(0).requests, sample_at(1).requests) : 0;
}

int32_t uptime() { return started_at ? kernel_now() - started_at : 0; }

// Totals are read live, while the rate and the history come from the ring, so a total can be ahead
// of the newest sample.
void build_json(page_buffer* page) {
    status_sample now = current_counters();
    page_addf(page,
              "{\"uptime_seconds\":%ld,\"requests_total\":%u,\"requests_per_second\":%u,"
              "\"connections_open\":%u,\"connections_total\":%u,\"connections_max\":%u,"
              "\"kilobytes_sent\":%u,\"errors\":%u,\"history\":{\"seconds\":%d",
              static_cast<long>(uptime()), now.requests, requests_per_second(), now.connections,
              http_state.connections_total, http_state.connections_max, now.kilobytes, now.errors,
              ring_count > 1 ? ring_count - 1 : 0);
    // These arrays go inside the history object opened above, and each has as many values as its
    // "seconds" says. The script in PAGE_HEAD reads requests and kilobytes by these names, so a
    // rename must be made in both places.
    add_series(page, "requests", 0);
    add_series(page, "kilobytes", 1);
    add_series(page, "errors", 2);
    add_series(page, "connections", 3);
    page_add(page, "}}\n");
}

void build_metrics(page_buffer* page) {
    status_sample now = current_counters();
    const struct {
        const char* name;
        const char* type;
        const char* help;
        // One wide type lets a single %lu print each row. The signed uptime needs its cast below
        // because braces refuse a narrowing conversion.
        unsigned long value;
    } metrics[] = {
        {"orvane_requests_total", "counter", "Responses sent since the server started.", now.requests},
        {"orvane_connections_total", "counter", "Connections accepted.", http_state.connections_total},
        {"orvane_connections_open", "gauge", "Connections open now.", now.connections},
        {"orvane_connections_max", "gauge", "Most connections open at once.", http_state.connections_max},
        {"orvane_sent_kilobytes_total", "counter", "Kilobytes of bodies sent.", now.kilobytes},
        {"orvane_errors_total", "counter", "Error responses.", now.errors},
        {"orvane_uptime_seconds", "gauge", "Seconds since the status agent started.",
         static_cast<unsigned long>(uptime())},
        {"orvane_heap_bytes", "gauge", "Bytes the server's allocator has handed out and not had back.",
         static_cast<unsigned long>(heap_bytes_in_use())},
        {"orvane_log_lines_lost_total", "counter", "Log lines that could not be written.",
         static_cast<unsigned long>(log_lines_lost())},
    };
    for (const auto& m : metrics) {
        page_addf(page, "# HELP %s %s\n# TYPE %s %s\n%s %lu\n", m.name, m.help, m.name, m.type, m.name, m.value);
    }
}

// Holds the response headers, the empty line and the whole document. The script asks for the next
// JSON one second after the last fetch ended, well or badly, so requests do not pile up. Both
// curves share one scale: top starts at 1 to avoid dividing by zero, and the newest value sits at
// x 300. With top 20, a newest value of 10 is drawn at 100 - 10 * 95 / 20, so at "300,52.5".
constexpr const char* PAGE_HEAD =
    "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n\r\n"
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Orvane status</title>\n<style>\n"
    "body{font-family:system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330}\n"
    "header{background:#2c3e50;color:#fff;padding:.8em 1em}h1{font-size:1.3em;margin:0}\n"
    "main{max-width:60em;margin:auto;padding:1em}\n"
    ".cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(9em,1fr));gap:.7em}\n"
    ".card{background:#fff;border-radius:6px;padding:.7em;box-shadow:0 1px 2px #0002}\n"
    ".card b{display:block;font-size:1.6em}.card span{color:#566}\n"
    "svg{width:100%;height:auto;background:#fff;border-radius:6px;margin-top:1em;box-shadow:0 1px 2px #0002}\n"
    ".legend{font-size:.9em;color:#566}.req{color:#2471a3}.kb{color:#d68910}\n"
    "</style></head><body>\n<header><h1>Orvane status</h1></header>\n<main>\n"
    "<div class=\"cards\">\n"
    "<div class=\"card\"><b id=\"rps\">0</b><span>requests/s</span></div>\n"
    "<div class=\"card\"><b id=\"open\">0</b><span>open connections</span></div>\n"
    "<div class=\"card\"><b id=\"kb\">0</b><span>kilobytes sent</span></div>\n"
    "<div class=\"card\"><b id=\"errors\">0</b><span>errors</span></div>\n"
    "<div class=\"card\"><b id=\"uptime\">0s</b><span>uptime</span></div>\n"
    "<div class=\"card\"><b id=\"total\">0</b><span>requests</span></div>\n"
    "</div>\n"
    "<svg id=\"chart\" viewBox=\"0 0 300 100\" preserveAspectRatio=\"none\" role=\"img\" "
    "aria-label=\"last five minutes\">"
    "<g stroke=\"#e3e6ea\" stroke-width=\"0.5\"><line x1=\"0\" y1=\"28.75\" x2=\"300\" y2=\"28.75\"/>"
    "<line x1=\"0\" y1=\"52.5\" x2=\"300\" y2=\"52.5\"/><line x1=\"0\" y1=\"76.25\" x2=\"300\" y2=\"76.25\"/>"
    "<line x1=\"60\" y1=\"0\" x2=\"60\" y2=\"100\"/><line x1=\"120\" y1=\"0\" x2=\"120\" y2=\"100\"/>"
    "<line x1=\"180\" y1=\"0\" x2=\"180\" y2=\"100\"/><line x1=\"240\" y1=\"0\" x2=\"240\" y2=\"100\"/></g>"
    "<polyline id=\"line-req\" fill=\"none\" stroke=\"#2471a3\" stroke-width=\"1.5\" points=\"\"/>"
    "<polyline id=\"line-kb\" fill=\"none\" stroke=\"#d68910\" stroke-width=\"1\" points=\"\"/></svg>\n"
    "<p class=\"legend\">Last five minutes (a line a minute): <span class=\"req\">&#9632; requests/s</span> "
    "<span class=\"kb\">&#9632; kilobytes/s</span> &middot; peak <span id=\"peak\">0</span> requests/s "
    "&middot; <a href=\"?json\">JSON</a> &middot; <a href=\"?metrics\">metrics</a></p>\n"
    "</main>\n<script>\n"
    "function up(s){var d=Math.floor(s/86400),h=Math.floor(s/3600)%24,m=Math.floor(s/60)%60;"
    "return (d?d+'d ':'')+(d||h?h+'h ':'')+(d||h||m?m+'m ':'')+(s%60)+'s';}\n"
    "function line(id,v,top){var n=v.length,p=[];for(var i=0;i<n;i++){"
    "p.push((300-(n-1-i)).toFixed(0)+','+(100-v[i]*95/top).toFixed(1));}"
    "document.getElementById(id).setAttribute('points',p.join(' '));}\n"
    "function show(s){var t=function(id,v){document.getElementById(id).textContent=v;};"
    "t('rps',s.requests_per_second);t('open',s.connections_open);t('kb',s.kilobytes_sent);"
    "t('errors',s.errors);t('uptime',up(s.uptime_seconds));t('total',s.requests_total);"
    "var r=s.history.requests,k=s.history.kilobytes,top=1;"
    "for(var i=0;i<r.length;i++){top=Math.max(top,r[i],k[i]);}"
    "t('peak',Math.max.apply(null,r.concat([0])));line('line-req',r,top);line('line-kb',k,top);}\n"
    "function tick(){fetch(location.pathname+'?json',{cache:'no-store'}).then(function(r){return r.json();})"
    ".then(show).catch(function(){}).finally(function(){setTimeout(tick,1000);});}\n"
    "tick();\n</script>\n</body></html>\n";

// --- Modules -------------------------------------------------------------------------

void install_status(Thread* thread) {
    (void)thread;
    // Set before the path is installed, so that an answer cannot find it still 0 and report no
    // uptime.
    started_at = kernel_now();
    const char* path = config_value(main_config, "ovstatus:path");
    // An empty path is reported just like a failed install. Either way the dialog goes on to the
    // clock and the first sample.
    if (*path && ext_install(AGENT_NAME, path)) return;
    (void)send_text_event(queue_of("arkoper", ""), "ERROR", "ovstatus: could not install %s", path);
}

// Asks arktime for the alarms that drive take_sample. If the post fails this is only reported: the
// agent still answers, but its ring gets no further samples from the clock.
void start_clock(Thread* thread) {
    uint8_t body[32];
    uint16_t length = message_put(body, "qqwmM", 0, 100, 0, 0, nullptr);
    QueueId timer = queue_of("arktime", "");
    if (event_post(timer, thread->queue->id, "CLOCK", body, length, nullptr, nullptr, nullptr, 0) != 0)
        (void)report_lost_event(timer, "CLOCK");
}

void take_sample(Thread* thread) {
    (void)thread;
    // The sample taken at start-up gives the first alarm something to be compared with, so a rate
    // exists from the second sample on.
    status_add_sample(current_counters());
}

// Once the request has been taken, both ways out reply first and free afterwards, since the reply
// address and the query are read from it.
void answer_request(Thread* thread) {
    ext_request request;
    if (!ext_request_take(thread, &request)) {
        // Without a taken request the reply address has to come from the event itself, and there
        // is nothing to free.
        const Event* event = thread->current_event;
        if (event) ext_reply_error(event->reply_to, STATUS_INTERNAL_ERROR);
        return;
    }
    if (!ext_client_allowed(&request, config_value(request.config, "ovstatus:webmask"))) {
        ext_reply_error(request.reply_to, STATUS_FORBIDDEN);
        ext_request_free(&request);
        return;
    }
    const char* query = request.query ? request.query : "";
    // The whole query must match: "json" gives the JSON, but "json&x=1", an empty query or none at
    // all gives the page.
    const char* text = std::strcmp(query, "json") == 0      ? status_json()
                       : std::strcmp(query, "metrics") == 0 ? status_metrics()
                                                            : PAGE_HEAD;
    ext_reply_text(request.reply_to, "WSX_OK", text);
    ext_request_free(&request);
}

// Ends the thread by way of the shared next_event, not by a return value.
void end_thread(Thread*) { next_event = EVENT_TERMINATE; }

// --- Dialog --------------------------------------------------------------------------

enum class S : int16_t { starting, serving, defaults, count };
// One list expanded twice, once for the enumerators and once for the table of method names, so the
// two cannot drift apart. ok has no method name because it is the thread's first event, not a
// message.
#define STATUS_EVENTS(EVENT, METHOD)                  \
    EVENT(ok)                                         \
    EVENT(request) METHOD("WSX_REQUEST", request, 100) \
    EVENT(alarm) METHOD("TIME_ALARM", alarm, 100)     \
    EVENT(shutdown) METHOD("SHUTDOWN", shutdown, 255)
enum class E : int16_t { STATUS_EVENTS(AGENT_EVENT_ENUM, AGENT_NO_METHOD) count };
constexpr method_row methods[] = {STATUS_EVENTS(AGENT_NO_EVENT, AGENT_METHOD_ROW)};
#undef STATUS_EVENTS
// Also expanded twice: the enum M and the modules array get the same order, which lets an M value
// serve as an index into modules.
#define STATUS_MODULES(X) X(install_status) X(start_clock) X(take_sample) X(answer_request) X(end_thread)
enum class M : int16_t { STATUS_MODULES(DIALOG_MODULE_ENUM) count };

// No row leads into defaults: its rows stand in for events a state has no row of its own for. That
// is how a request is answered in serving, while an alarm there uses the row that samples.
constexpr dialog_row<S, E, M> rows[] = {
    {S::starting, E::ok,       S::serving, {M::install_status, M::start_clock, M::take_sample}},
    {S::serving,  E::alarm,    STAY,       {M::take_sample}},
    {S::defaults, E::request,  STAY,       {M::answer_request}},
    {S::defaults, E::shutdown, STAY,       {M::end_thread}},
    {S::defaults, E::alarm,    STAY,       {}},
};
constexpr auto tables = dialog_build<S::count, E::count, M::count>(rows, S::defaults);
constexpr Module modules[] = {STATUS_MODULES(DIALOG_MODULE_FUNCTION)};
#undef STATUS_MODULES

void initialise_thread(Thread*) {}

// The context size is 0 because the state lives in the variables at the top of the file, and a
// single thread is allowed to fill them.
constexpr agent_declaration declaration{
    .name = AGENT_NAME,
    .priority = 100,
    .max_threads = 1,
    .context_size = 0,
    .dialog = agent_dialog(tables, modules),
    .methods = methods,
    .method_count = std::size(methods),
    .initialiser = initialise_thread,
    .first_event = static_cast<int16_t>(E::ok),
    .first_thread = "main",
    .term_handler = nullptr,
};

}  // namespace

void status_add_sample(const status_sample& sample) {
    // A full ring loses its oldest sample here: after 301 samples ring_next is back at 0, and the
    // 302nd overwrites slot 0 while ring_count stays at 301.
    ring[ring_next] = sample;
    ring_next = (ring_next + 1) % (STATUS_HISTORY + 1);
    if (ring_count < STATUS_HISTORY + 1) ++ring_count;
}

void status_clear_samples() {
    // Resetting the indices is enough. Old values stay in the slots, but readers go by ring_count
    // and do not reach them.
    ring_count = 0;
    ring_next = 0;
}

const char* status_json() {
    page_buffer* page = page_start();
    // The headers are part of the returned text, and the empty line after them must come before
    // the body.
    page_add(page, "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n");
    build_json(page);
    return page->text;
}

const char* status_metrics() {
    page_buffer* page = page_start();
    page_add(page, "Content-Type: text/plain; version=0.0.4\r\nCache-Control: no-store\r\n\r\n");
    build_metrics(page);
    return page->text;
}

int status_init() {
    // This test comes before the clearing, so a second call leaves the samples of the running
    // agent alone.
    if (agent_find(AGENT_NAME)) return 0;
    status_clear_samples();
    return agent_declare(declaration) ? 0 : -1;
}
