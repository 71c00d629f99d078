/* A fake of the platform event library for the audit log's tests. Every call appends one line to
 * the file named by ULVO_FAKE_EVENT_RECORD (fields separated by tabs, strings as UTF-8 with tab,
 * line feed and backslash escaped), so a test sees exactly what reached the library.
 *
 * ULVO_FAKE_EVENT_MODE: "fail_register" refuses the registration (EACCES), "fail_write" refuses
 * events and alerts (EIO). ULVO_FAKE_EVENT_GATE: events and alerts wait until that path exists
 * (a slow or stuck library). Built without TvNotifyStateChanged when FAKE_INCOMPLETE is defined. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "audit_log/event_library_api.h"

/* Default visibility keeps these functions exported, so dlsym can find them even when the build
   hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

/* Its address is the only handle the fake hands out; a call made with any other handle is marked
   as unknown in its line. */
static int source_object;

/* One record line, built up in place. size counts the bytes written, not including the terminator. */
struct line {
    char text[1 << 17];
    size_t size;
};

/* The text is cut so that one byte always remains for the terminator. For example, with size
   131070 in the 131072-byte buffer, only 1 byte of a 5-byte text is copied. */
static void put(struct line* l, const char* text) {
    size_t n = strlen(text);
    if (l->size + n >= sizeof l->text) n = sizeof l->text - 1 - l->size;
    memcpy(l->text + l->size, text, n);
    l->size += n;
    l->text[l->size] = 0;
}

/* Values are formatted with %llu, or 0x%08llX for message ids, so every field is passed as
   unsigned long long. An id is recorded as, for example, 0x0202012E. */
static void put_number(struct line* l, const char* format, unsigned long long value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    put(l, "\t");
    put(l, text);
}

/* Tab, line feed and backslash are escaped so that fields split on tabs and each record stays on
   one line. Other code points are encoded as UTF-8 in 1 to 4 bytes; for example, U+00FC becomes C3
   BC. */
static void put_utf8(struct line* l, unsigned cp) {
    char t[5] = {0};
    if (cp == '\t') {
        put(l, "\\t");
        return;
    }
    if (cp == '\n') {
        put(l, "\\n");
        return;
    }
    if (cp == '\\') {
        put(l, "\\\\");
        return;
    }
    if (cp < 0x80) {
        t[0] = (char)cp;
    } else if (cp < 0x800) {
        t[0] = (char)(0xC0 | (cp >> 6));
        t[1] = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        t[0] = (char)(0xE0 | (cp >> 12));
        t[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        t[2] = (char)(0x80 | (cp & 0x3F));
    } else {
        t[0] = (char)(0xF0 | (cp >> 18));
        t[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        t[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        t[3] = (char)(0x80 | (cp & 0x3F));
    }
    put(l, t);
}

/* A null string is recorded as "(null)". A high surrogate followed by a low one is joined: D83D
   DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate is encoded as it stands. */
static void put_string(struct line* l, const char16_t* s) {
    put(l, "\t");
    if (s == NULL) {
        put(l, "(null)");
        return;
    }
    for (; *s != 0; ++s) {
        unsigned cp = *s;
        if (cp >= 0xD800 && cp < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        }
        put_utf8(l, cp);
    }
}

/* Appends the line to the record and releases it. */
static void record(struct line* l) {
    /* The file is opened for each line with O_APPEND, and each line is written with a single
       write. The buffer is freed whether or not the write succeeds. */
    const char* path = getenv("ULVO_FAKE_EVENT_RECORD");
    put(l, "\n");
    int fd = path == NULL ? -1 : open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, l->text, l->size) < 0) { /* the test sees the line missing */ }
        close(fd);
    }
    free(l);
}

/* The variable is read again on every call, so setenv between uses changes the behaviour. */
static int mode_is(const char* mode) {
    const char* value = getenv("ULVO_FAKE_EVENT_MODE");
    return value != NULL && strcmp(value, mode) == 0;
}

/* Polls every millisecond until the gate path exists; without the variable set, it returns at
   once. */
static void wait_for_gate(void) {
    const char* gate = getenv("ULVO_FAKE_EVENT_GATE");
    if (gate == NULL) return;
    struct stat st;
    const struct timespec pause = {0, 1000000};
    while (stat(gate, &st) != 0) nanosleep(&pause, NULL);
}

/* A new line (calls may come from several threads) naming the call. */
static struct line* start(const char* call) {
    /* calloc zeroes both the size and the text. A failed allocation aborts the process. */
    struct line* l = calloc(1, sizeof *l);
    if (l == NULL) abort();
    put(l, call);
    return l;
}

static struct line* start_with_source(const char* call, tv_event_source_handle source) {
    struct line* l = start(call);
    if (source != (tv_event_source_handle)&source_object) put(l, "\t(unknown handle)");
    return l;
}

/* These run when the library is loaded and unloaded, which gives the "load" and "unload" lines. */
__attribute__((constructor)) static void loaded(void) {
    record(start("load"));
}

__attribute__((destructor)) static void unloaded(void) {
    record(start("unload"));
}

EXPORT tv_event_source_handle TvRegisterEventSourceEx(const char16_t* product, const char16_t* source_name) {
    struct line* l = start("register");
    put_string(l, product);
    put_string(l, source_name);
    record(l);
    /* The registration is recorded even when it is refused, so a test sees the attempt. */
    if (mode_is("fail_register")) {
        errno = EACCES;
        return 0;
    }
    return (tv_event_source_handle)&source_object;
}

/* The common end of an event and an alert: the strings and what the call returns. */
static int finish_event(struct line* l, uint16_t string_count, uint32_t data_size, const char16_t* const* strings,
                        const void* data) {
    put_number(l, "%llu", string_count);
    put_number(l, "%llu", data_size);
    put(l, data == NULL ? "\tnull" : "\tdata");
    for (uint16_t i = 0; i < string_count; ++i) put_string(l, strings[i]);
    record(l);
    if (mode_is("fail_write")) {
        errno = EIO;
        return 0;
    }
    return 1;
}

EXPORT int TvWriteEvent(tv_event_source_handle source, uint16_t event_type, uint16_t category, uint32_t message_id,
                        const char16_t* user_sid, uint16_t string_count, uint32_t data_size,
                        const char16_t* const* strings, const void* data) {
    /* The gate is waited on before the line is started, so a blocked event leaves no trace in the
       record. */
    wait_for_gate();
    struct line* l = start_with_source("write", source);
    put_number(l, "%llu", event_type);
    put_number(l, "%llu", category);
    put_number(l, "0x%08llX", message_id);
    put_string(l, user_sid);
    return finish_event(l, string_count, data_size, strings, data);
}

EXPORT int TvRaiseAlertEx(tv_event_source_handle source, int32_t session_id, const char16_t* user_sid,
                          uint16_t event_type, uint16_t category, uint32_t message_id, uint16_t string_count,
                          uint32_t data_size, const char16_t* const* strings, const void* data) {
    wait_for_gate();
    struct line* l = start_with_source("alert", source);
    char session[16];
    /* The session id is printed as a signed number, so −2 appears as "-2". */
    snprintf(session, sizeof session, "\t%d", (int)session_id);
    put(l, session);
    put_string(l, user_sid);
    put_number(l, "%llu", event_type);
    put_number(l, "%llu", category);
    put_number(l, "0x%08llX", message_id);
    return finish_event(l, string_count, data_size, strings, data);
}

EXPORT int TvNotifyConfigChanged(tv_event_source_handle source, const char16_t* text) {
    struct line* l = start_with_source("config", source);
    put_string(l, text);
    record(l);
    return 1;
}

#ifndef FAKE_INCOMPLETE
EXPORT int TvNotifyStateChanged(tv_event_source_handle source, const char16_t* text) {
    struct line* l = start_with_source("state", source);
    put_string(l, text);
    record(l);
    return 1;
}
#endif

EXPORT int TvNotifyCommandCompleted(tv_event_source_handle source, const char16_t* command_key, uint32_t code) {
    struct line* l = start_with_source("command", source);
    put_string(l, command_key);
    /* The code is 32 bits wide, so a larger value from the caller arrives truncated. */
    put_number(l, "%llu", code);
    record(l);
    return 1;
}

EXPORT int TvDeregisterEventSource(tv_event_source_handle source) {
    struct line* l = start_with_source("deregister", source);
    record(l);
    return 1;
}
