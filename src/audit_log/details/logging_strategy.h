// The sinks of the audit log, tried in this order for every item: the platform event library
// (normal), the system log (degraded) and the developer log (last hope).
//
// A sink that cannot take an item throws an exception of the std::runtime_error family and the
// next sink is tried; a sink that filters an item out by the audit level returns normally, so no
// later sink writes it either. Sinks are built and destroyed under the audit lock and called only
// on the writer thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audit_log/event_library_api.h"
#include "platform/syslog_client.h"

namespace audit_log::details {

class logging_strategy {
public:
    virtual ~logging_strategy();
    virtual void write_event_message(std::uint32_t message_id, bool audit_flag, const std::wstring& sid,
                                     const std::vector<std::wstring>& params) = 0;
    virtual void raise_alert(std::uint32_t message_id, std::int32_t session_id, bool has_session_id,
                             const std::wstring& sid, const std::vector<std::wstring>& params) = 0;
    virtual void notify_state_changed(const std::wstring& text) = 0;
    virtual void notify_config_changed(const std::wstring& text) = 0;
    virtual void notify_command_completed(const std::wstring& command_key, std::uint64_t code) = 0;
};

// The platform event library, registered as `source_name`. Construction fails (and leaves the
// library unloaded) when the name is empty (5535), the library cannot be loaded ("LoadLibrary"),
// lacks an entry point (5104) or refuses the registration ("TvRegisterEventSourceEx").
// Events are filtered by the audit level read again for each; alerts are never filtered.
class normal_logging_strategy final : public logging_strategy {
public:
    normal_logging_strategy(const std::wstring& source_name, const std::string& library_name);
    ~normal_logging_strategy() override;
    normal_logging_strategy(const normal_logging_strategy&) = delete;
    normal_logging_strategy& operator=(const normal_logging_strategy&) = delete;

    void write_event_message(std::uint32_t message_id, bool audit_flag, const std::wstring& sid,
                             const std::vector<std::wstring>& params) override;
    void raise_alert(std::uint32_t message_id, std::int32_t session_id, bool has_session_id,
                     const std::wstring& sid, const std::vector<std::wstring>& params) override;
    void notify_state_changed(const std::wstring& text) override;
    void notify_config_changed(const std::wstring& text) override;
    void notify_command_completed(const std::wstring& command_key, std::uint64_t code) override;

private:
    void* module_ = nullptr;
    TvRegisterEventSourceEx_t register_event_source_ = nullptr;
    TvWriteEvent_t write_event_ = nullptr;
    TvRaiseAlertEx_t raise_alert_ = nullptr;
    TvNotifyConfigChanged_t notify_config_changed_ = nullptr;
    TvNotifyStateChanged_t notify_state_changed_ = nullptr;
    TvNotifyCommandCompleted_t notify_command_completed_ = nullptr;
    TvDeregisterEventSource_t deregister_event_source_ = nullptr;
    tv_event_source_handle event_source_ = 0;
    std::wstring source_name_;
    std::uint32_t audit_level_ = 0;  // written on the writer thread only
};

// The system log (the setting SyslogSocket), as `source_name`. Construction fails when the name is
// empty (5535) or the socket cannot be reached ("RegisterEventSource"). The audit level is read
// once, here. Alerts are written as plain events; notifications are refused (5114, 5115, 5481).
class degraded_logging_strategy final : public logging_strategy {
public:
    explicit degraded_logging_strategy(const std::wstring& source_name);

    void write_event_message(std::uint32_t message_id, bool audit_flag, const std::wstring& sid,
                             const std::vector<std::wstring>& params) override;
    void raise_alert(std::uint32_t message_id, std::int32_t session_id, bool has_session_id,
                     const std::wstring& sid, const std::vector<std::wstring>& params) override;
    void notify_state_changed(const std::wstring& text) override;
    void notify_config_changed(const std::wstring& text) override;
    void notify_command_completed(const std::wstring& command_key, std::uint64_t code) override;

private:
    platform::syslog_client client_;
    std::wstring source_name_;
    std::uint32_t audit_level_ = 0;
};

// One INFO line of the developer log per item; never refuses. With `to_standard_error`, events
// and alerts also go to the process's standard error as one line of their text each (notifications
// do not), filtered by the audit level read here, as the system log filters them.
class last_hope_logging_strategy final : public logging_strategy {
public:
    explicit last_hope_logging_strategy(bool to_standard_error = false);

    void write_event_message(std::uint32_t message_id, bool audit_flag, const std::wstring& sid,
                             const std::vector<std::wstring>& params) override;
    void raise_alert(std::uint32_t message_id, std::int32_t session_id, bool has_session_id,
                     const std::wstring& sid, const std::vector<std::wstring>& params) override;
    void notify_state_changed(const std::wstring& text) override;
    void notify_config_changed(const std::wstring& text) override;
    void notify_command_completed(const std::wstring& command_key, std::uint64_t code) override;

private:
    void write_to_standard_error(std::uint32_t message_id, bool audit_flag, const std::string& text) const;

    bool to_standard_error_;
    std::uint32_t audit_level_ = 0;  // read only with to_standard_error_
};

// What a reader of the system log or the developer log sees of an event: the catalogue's text of
// the id (product language, else English) with the insertion strings placed, then the id as
// "[0x02020136]" (UTF-8, one line). Control characters in the strings are escaped. Without a
// catalogue text the strings stand quoted in their positions.
std::string event_text(std::uint32_t message_id, const std::vector<std::wstring>& params);

// "Writing to audit log will be skipped. Details: ..." at DEBUG.
void log_skipped_event(std::uint32_t audit_level, std::uint32_t message_id, std::uint16_t event_type);

}  // namespace audit_log::details
