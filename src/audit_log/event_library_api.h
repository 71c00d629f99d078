/* The C interface of the platform event library "libDoDuvOri.so", which the audit log loads at run
 * time (dlopen) and calls through the seven entry points below, resolved by these exact names.
 *
 * Strings are NUL-terminated UTF-16 (char16_t). A user SID is passed in its text form
 * ("S-1-5-18"). An event source handle is opaque; 0 means none. A call that reports failure with 0
 * leaves the reason in errno, which the caller reads at once.
 *
 * The library is the product platform's, not this system's: the tests build a small fake of it. */
#ifndef ULVO_AUDIT_LOG_EVENT_LIBRARY_API_H
#define ULVO_AUDIT_LOG_EVENT_LIBRARY_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

typedef uintptr_t tv_event_source_handle;

/* Registers the source for the product `product` ("AV"); 0 on failure. */
typedef tv_event_source_handle (*TvRegisterEventSourceEx_t)(const char16_t* product, const char16_t* source_name);

/* Writes one event; non-zero when it was written. `data` is null and `data_size` 0. */
typedef int (*TvWriteEvent_t)(tv_event_source_handle source, uint16_t event_type, uint16_t category,
                              uint32_t message_id, const char16_t* user_sid, uint16_t string_count,
                              uint32_t data_size, const char16_t* const* strings, const void* data);

/* Raises one alert; `session_id` is -2 when the caller gave none. Non-zero when it was raised. */
typedef int (*TvRaiseAlertEx_t)(tv_event_source_handle source, int32_t session_id, const char16_t* user_sid,
                                uint16_t event_type, uint16_t category, uint32_t message_id,
                                uint16_t string_count, uint32_t data_size, const char16_t* const* strings,
                                const void* data);

/* Notifications; their results are not used. */
typedef int (*TvNotifyConfigChanged_t)(tv_event_source_handle source, const char16_t* text);
typedef int (*TvNotifyStateChanged_t)(tv_event_source_handle source, const char16_t* text);
typedef int (*TvNotifyCommandCompleted_t)(tv_event_source_handle source, const char16_t* command_key,
                                          uint32_t code);

/* Non-zero when the source was deregistered. */
typedef int (*TvDeregisterEventSource_t)(tv_event_source_handle source);

#ifdef __cplusplus
}
#endif

#endif
