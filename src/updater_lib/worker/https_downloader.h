// One file of the update server downloaded over HTTPS into a local directory, with retries,
// resume, a time limit and cancellation, trying each way of reaching the server in turn.
//
// A download tries the proxy variants in order until one succeeds. Within one variant it makes up
// to `max_retry_count` attempts, each of which checks the proxy and the server, then asks for the
// bytes still missing (the whole file when the server does not accept ranges, its file changed, or
// a status told it to start over) and writes them at the end of what the file holds. A variant
// ends after its attempts, at its time limit (the timeout, counted from the variant's start on the
// monotonic clock) and when the task is canceled; the partial file is deleted then. A cancellation
// or the time limit also ends a step blocked in the network: a watcher thread shuts down the
// socket of the step under way (and every later one), so a blocked read ends at once, a connect,
// a handshake or a proxy's CONNECT at the session's time-out at worst.
//
// Failures that end a variant but not the download are collected, newest last, as the error stack;
// the error that ends the download carries it as text (format_error_stack). The download runs on
// the caller's thread and starts one watcher thread per variant, joined before the variant ends.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "updater_lib/updater_parameters.h"

namespace updater {

class cancellation_token;

// Downloads `directory_url` joined with `remote_file_name` from the server of `server_url`
// ("https://host:port/") into `destination_directory` joined with `local_file_name`, and returns
// that path. `timeout_seconds` limits each proxy variant; `max_file_size` bounds the file (the
// information files; nullopt: no bound).
// Errors: the variant discovery's own; 5658 without any variant; internal_downloader_exception
// 5655 (not on the server) or 5316 (over `max_file_size`) at once, other variants untried; a write
// that finds the disk full at once too, as throw_directory_full names it (win32 112); 5652,
// 5653 or 5654 when the last variant cannot reach the proxy or the server, or the proxy or the
// server refuses (then in words that say so, with the status); else 5629 "Error file
// download. Stack errors:%1" (attempts used up, time limit, cancellation, anything else). The
// error stack is appended to the first ones and is the argument of 5629. On failure no file is
// left at the local path.
std::wstring download_file(const std::wstring& server_url, const std::wstring& directory_url,
                           const std::wstring& remote_file_name, const std::wstring& local_file_name,
                           const https_parameters& parameters, const std::wstring& destination_directory,
                           const cancellation_token& token, std::int64_t timeout_seconds,
                           std::optional<std::uint64_t> max_file_size = std::nullopt);

// The download through one variant. Its failures are thrown: internal_downloader_exception for the
// unreachable proxy or server, 5655 and 5316; 5375 at the time limit (also when the last attempt
// completed the file after it); 5391 when canceled; 5369 when the attempts are used up. The errors
// of the last attempt, and a failed clean-up, go to the end of `error_stack` on every exit.
std::wstring download_file_helper(const std::wstring& server_url, const std::wstring& directory_url,
                                  const std::wstring& remote_file_name, const std::wstring& local_file_name,
                                  const https_parameters& parameters, const std::wstring& destination_directory,
                                  const cancellation_token& token, std::int64_t timeout_seconds,
                                  const proxy_parameters& variant, std::list<std::wstring>& error_stack,
                                  std::optional<std::uint64_t> max_file_size = std::nullopt);

namespace details {

// The error stack as one text: empty for none; ". " and the entry for one; for more, newest
// first, each on a new line after as many "." as its place (0 for the newest) and "\-> ".
std::wstring format_error_stack(std::list<std::wstring> error_stack);

// The variants of a download (get_variants_of_proxy_servers for the parameters and server host);
// tests give their own list.
using proxy_variants_source =
    std::function<std::vector<proxy_parameters>(const https_parameters& parameters, const std::wstring& server_host)>;

// download_file with the variants taken from `variants`.
std::wstring download_file(const std::wstring& server_url, const std::wstring& directory_url,
                           const std::wstring& remote_file_name, const std::wstring& local_file_name,
                           const https_parameters& parameters, const std::wstring& destination_directory,
                           const cancellation_token& token, std::int64_t timeout_seconds,
                           std::optional<std::uint64_t> max_file_size, const proxy_variants_source& variants);

}  // namespace details
}  // namespace updater
