// The properties dialog: fields, enabling rules, statistics and commands.
#include "panel/properties.h"

#include <cstdio>
#include <cstring>

#include "ext/ext.h"
#include "http/http.h"
#include "kernel/kernel.h"
#include "request/publish.h"
#include "request/response.h"
#include "util/files.h"
#include "util/memory.h"

namespace {

// The three steps run in this order and the first failure skips the rest. The general text is set
// only if the failing step left none of its own; this works because ID_START empties
// server_error_text beforehand, so an old message cannot pass for a new one.
int start_kernel_and_agent(const char* webpages, const char* cgi) {
    if (kernel_init() != 0 || http_init(webpages, cgi) != 0 || ext_init() != 0) {
        if (!server_error_text[0]) set_server_error_text("%s", START_FAILED_TEXT);
        return -1;
    }
    return 0;
}

void put_text(char* field, const char* text) { settings_copy_path(field, text); }

void put_port(char* field, uint16_t port) { std::snprintf(field, FIELD_SIZE, "%u", static_cast<unsigned>(port)); }

// Gives a pointer into the borrowed settings, so writing through it changes them directly. Null
// for any id other than the two Browse buttons, which callers treat as a refusal.
char* setting_of(properties_dialog* dialog, int16_t browse_id) {
    return browse_id == ID_BROWSE_WEBPAGES ? dialog->settings->webpages_setting
         : browse_id == ID_BROWSE_CGI      ? dialog->settings->cgi_setting
                                           : nullptr;
}

// Every id but ID_BROWSE_WEBPAGES gives the CGI field, so the id must have been checked before;
// browse_directory does that through setting_of.
char* field_of_browse(properties_dialog* dialog, int16_t browse_id) {
    return browse_id == ID_BROWSE_WEBPAGES ? dialog->webpages_field : dialog->cgi_field;
}

}  // namespace

const server_operations real_server_operations = {start_kernel_and_agent, request_shutdown, stop_server};

// The index also applies to the dialog's enabled array, which runs parallel to the table.
// Display-only ids such as ID_STATE are not in the table and give -1.
int properties_control_index(int16_t id) {
    for (std::size_t i = 0; i < PROPERTIES_CONTROL_COUNT; ++i)
        if (properties_controls[i].id == id) return static_cast<int>(i);
    return -1;
}

// Compares without regard to ASCII case, and the first match in table order wins: 'u' finds
// "S&uspend". Whether the control is enabled is not looked at here; properties_command checks
// that.
int16_t properties_shortcut(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    for (const properties_control& control : properties_controls) {
        if (!control.text) continue;
        const char* amp = std::strchr(control.text, '&');
        // A label without '&', such as "Cancel", has no shortcut. The second test keeps an '&' at
        // the very end from making the terminating NUL a shortcut.
        if (!amp || !amp[1]) continue;
        char mark = amp[1];
        if (mark >= 'a' && mark <= 'z') mark = static_cast<char>(mark - 'a' + 'A');
        if (mark == letter) return control.id;
    }
    return 0;
}

void properties_init(properties_dialog* dialog, panel_settings* settings, const char* settings_file,
                     const server_operations* server) {
    *dialog = properties_dialog{};
    // The pointers are set before statistics_show, which reads the port through dialog->settings.
    // They are kept, not copied from, so what they point to must outlive the dialog.
    dialog->settings = settings;
    dialog->settings_file = settings_file;
    dialog->server = server;
    put_port(dialog->port_field, settings->http_port);
    put_text(dialog->webpages_field, settings->webpages_setting);
    put_text(dialog->cgi_field, settings->cgi_setting);
    controls_update(dialog);
    statistics_show(dialog);
}

void controls_update(properties_dialog* dialog) {
    bool running = server_running != 0;
    for (std::size_t i = 0; i < PROPERTIES_CONTROL_COUNT; ++i) {
        control_rule rule = properties_controls[i].rule;
        // For a control that is not always enabled, the rule must agree with the state. While the
        // server runs, Suspend gives true == true and is enabled, Start gives false == true and is
        // not; while suspended, Start gives false == false and is enabled.
        dialog->enabled[i] = rule == control_rule::always || (rule == control_rule::running) == running;
    }
    dialog->state_text = running ? STATE_RUNNING : STATE_SUSPENDED;
    dialog->picture = running ? BITMAP_RUNNING : BITMAP_SUSPENDED;
}

void statistics_show(properties_dialog* dialog) {
    (void)statistics_address(dialog->settings->http_port, dialog->address, sizeof dialog->address);
    // The order must be that of counter_slot, as the loop below uses one index for both arrays.
    // The largest 32-bit value has ten digits, so it fits the 12-byte texts.
    const uint32_t values[COUNTER_COUNT] = {http_state.connections_total, http_state.connections_current,
                                            http_state.connections_max, transferred.kilobytes, error_count};
    for (std::size_t i = 0; i < COUNTER_COUNT; ++i)
        std::snprintf(dialog->counters[i], sizeof dialog->counters[i], "%lu", static_cast<unsigned long>(values[i]));
}

bool properties_enabled(const properties_dialog* dialog, int16_t id) {
    int index = properties_control_index(id);
    return index >= 0 && dialog->enabled[index];
}

// Memory is changed first and the port applied even if writing fails, so the result speaks only
// about the file. The port field keeps the text as typed; just the two directories are copied
// back.
bool settings_save(properties_dialog* dialog) {
    panel_settings* settings = dialog->settings;
    settings->http_port = settings_port_value(dialog->port_field);
    settings_copy_path(settings->webpages_setting, dialog->webpages_field);
    settings_copy_path(settings->cgi_setting, dialog->cgi_field);
    bool written = settings_write(dialog->settings_file, settings);
    settings_apply_port(settings->http_port);
    put_text(dialog->webpages_field, settings->webpages_setting);
    put_text(dialog->cgi_field, settings->cgi_setting);
    return written;
}

properties_result properties_command(properties_dialog* dialog, int16_t id) {
    int index = properties_control_index(id);
    // The one gate for all commands: callers may pass on any id, for instance one from
    // properties_shortcut, without checking whether it is enabled.
    if (index < 0 || !dialog->enabled[index] || properties_controls[index].kind == control_kind::edit)
        return properties_result::none;
    switch (id) {
    case ID_OK:
        return settings_save(dialog) ? properties_result::minimise : properties_result::save_failed;
    case ID_CANCEL:
        return properties_result::minimise;
    case ID_SUSPEND:
        dialog->server->shutdown();
        // Marks the suspension as already reported, since the user asked for it and needs no box.
        // server_running is left alone here, so the dialog goes on showing the running state until
        // it is cleared and controls_update is called.
        suspend_notified = 1;
        return properties_result::none;
    case ID_TERMINATE:
        dialog->server->stop();
        return properties_result::ended;
    case ID_ABOUT:
        return properties_result::about;
    case ID_START: {
        // Saving comes first because start takes the directories from the settings, not from the
        // fields. A failed save does not prevent the start; it is reported once the dialog has
        // been refreshed.
        bool written = settings_save(dialog);
        server_running = 1;
        // Lets a suspension of the new run be reported again, after an earlier Suspend or report
        // had set the flag.
        suspend_notified = 0;
        server_error_text[0] = 0;  // a report after this run is about this run
        (void)dialog->server->start(dialog->settings->webpages_setting, dialog->settings->cgi_setting);
        statistics_show(dialog);
        controls_update(dialog);
        return written ? properties_result::none : properties_result::save_failed;
    }
    case ID_RESET:
        // The current and maximum connection counts are left as they are.
        http_state.connections_total = 0;
        transferred.kilobytes = 0;
        error_count = 0;
        statistics_show(dialog);
        return properties_result::none;
    // The Browse commands change nothing themselves: the caller asks for a path, with
    // browse_initial_text as its start, and hands the answer to browse_directory.
    case ID_BROWSE_WEBPAGES:
        return properties_result::browse_webpages;
    case ID_BROWSE_CGI:
        return properties_result::browse_cgi;
    case ID_DEFAULTS:
        put_port(dialog->port_field, SETTINGS_DEFAULT_PORT);
        put_text(dialog->webpages_field, SETTINGS_DEFAULT_WEBPAGES);
        put_text(dialog->cgi_field, SETTINGS_DEFAULT_CGI);
        return properties_result::none;
    default:
        return properties_result::none;
    }
}

char* properties_field(properties_dialog* dialog, int16_t id) {
    switch (id) {
    case ID_PORT: return dialog->port_field;
    case ID_WEBPAGES: return dialog->webpages_field;
    case ID_CGI: return dialog->cgi_field;
    default: return nullptr;
    }
}

void properties_field_changed(properties_dialog* dialog, int16_t id) {
    if (id == ID_PORT) statistics_show(dialog);
}

void browse_initial_text(const properties_dialog* dialog, int16_t browse_id, char* output, std::size_t output_size) {
    const char* extension = browse_id == ID_BROWSE_CGI ? "exe" : "htm";
    // The const_cast only allows setting_of to be reused; the setting is read here, not written.
    const char* setting = setting_of(const_cast<properties_dialog*>(dialog), browse_id);
    if (!setting || !*setting) {
        std::snprintf(output, output_size, "*.%s", extension);
        return;
    }
    std::size_t length = std::strlen(setting);
    const char* slash = setting[length - 1] == '/' ? "" : "/";
    std::snprintf(output, output_size, "%s%s*.%s", setting, slash, extension);
}

int browse_directory(properties_dialog* dialog, int16_t browse_id, const char* chosen) {
    char* setting = setting_of(dialog, browse_id);
    if (!setting || !chosen || !*chosen) return -1;
    std::size_t length = std::strlen(chosen);
    if (length > SETTINGS_TEXT_MAX) return -1;

    // All cutting and checking is done on this copy, so each return of -1 leaves the setting and
    // its field untouched.
    char directory[FIELD_SIZE];
    settings_copy_path(directory, chosen);
    if (!path_is_directory(directory)) {
        char* slash = std::strrchr(directory, '/');
        // For "/index.htm" the only slash is the first character, and cutting there would leave an
        // empty name, so the slash is kept and the result is "/". Otherwise "docs/a.htm" becomes
        // "docs".
        if (slash == directory) {
            slash[1] = 0;  // a file in the root directory
        } else if (slash) {
            *slash = 0;
        } else {
            char* current = dir_get_current();
            if (!current) return -1;
            // Worked out before the string is freed, so that both outcomes release it.
            bool fits = std::strlen(current) <= SETTINGS_TEXT_MAX;
            if (fits) std::strcpy(directory, current);
            heap_free(current);
            if (!fits) return -1;
        }
        if (!path_is_directory(directory)) return -1;
    } else if (length > 1 && directory[length - 1] == '/') {
        directory[length - 1] = 0;  // "pages/" names the directory "pages"
    }
    std::strcpy(setting, directory);
    // The field has to follow the setting, because the next settings_save copies the fields over
    // the settings and would bring the old directory back. The settings file itself is not written
    // until then.
    put_text(field_of_browse(dialog, browse_id), setting);
    return 0;
}
