#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/critical_error.h"
#include "persistence_lib/details/storage_internals.h"
#include "persistence_lib/storage_exception.h"

namespace persistence::details {

namespace {

std::wstring widen(const char* text) { return string_conversion::utf8_to_wide_lenient(text); }

// A damaged file or a resource that ran out concerns the administrator; other failures (a
// constraint, a missing row) are the caller's to report.
void log_failure(const wchar_t* prefix, const storage_exception& failure) {
    if (is_corruption_code(failure.code())) {
        ULVO_LOG(error) << prefix << failure.what();
    } else if (is_resource_code(failure.code())) {
        ULVO_LOG(warn) << prefix << failure.what();
    } else {
        ULVO_LOG(debug) << prefix << failure.what();
    }
}

// "<verb>savepoint<id>;" in a buffer of its own: every level runs two or three of these, and
// they are too long for a string's inner buffer.
class savepoint_statement {
public:
    savepoint_statement(std::string_view verb, std::uint64_t id) {
        length_ = verb.copy(text_, verb.size());
        length_ += name_prefix.copy(text_ + length_, name_prefix.size());
        length_ = static_cast<std::size_t>(std::to_chars(text_ + length_, std::end(text_), id).ptr - text_);
        text_[length_++] = ';';
        text_[length_] = '\0';
    }
    sql_text text() const { return sql_text::terminated({text_, length_}); }

private:
    static constexpr std::string_view name_prefix = "savepoint";
    // The longest verb, the name, the 20 digits of the largest id and the NUL.
    char text_[64];
    std::size_t length_ = 0;
};

std::string savepoint_name(std::uint64_t id) { return "savepoint" + std::to_string(id); }

// Runs its handler when the level's scope ends, however it ends.
template <class Handler>
class level_exit {
public:
    explicit level_exit(Handler handler) : handler_(std::move(handler)) {}
    ~level_exit() { handler_(); }
    level_exit(const level_exit&) = delete;
    level_exit& operator=(const level_exit&) = delete;

private:
    Handler handler_;
};

}  // namespace

std::uint64_t storage_internals::next_savepoint_id() {
    const auto active = [this](std::uint64_t id) {
        return std::find(active_savepoints.begin(), active_savepoints.end(), id) != active_savepoints.end();
    };
    do {
        ++savepoint_counter;  // wraps from the largest value to 0
    } while (active(savepoint_counter));
    active_savepoints.push_back(savepoint_counter);
    return savepoint_counter;
}

void storage_internals::release_savepoint_id(std::uint64_t id) {
    // The innermost level ends first: search from the back.
    const auto found = std::find(active_savepoints.rbegin(), active_savepoints.rend(), id);
    if (found == active_savepoints.rend()) {
        ULVO_THROW(std::logic_error("A savepoint with specified id was not found."), L"Id: ", id);
    }
    active_savepoints.erase(std::next(found).base());
}

void storage_internals::abort_transaction(int code, const std::string& text) {
    if (aborted_) return;
    // With a damaged file the savepoint can stay half undone and the connection inside its
    // transaction; a plain rollback ends it. SQLite may also have ended it already.
    if (sqlite3_get_autocommit(db_) == 0) {
        try {
            execute_statement("rollback;");
        } catch (const std::exception& rollback_error) {
            ULVO_LOG(error) << L"Rollback of the whole transaction failed: " << rollback_error.what();
        }
    }
    // The connection is in autocommit now: a statement the body still runs would be stored on
    // its own while the caller is told the transaction failed.
    aborted_ = abort_reason{code, text};
}

void storage_internals::note_failure_in_transaction(const storage_exception& failure) {
    if (aborted_ || nesting_level.load() == 0 || sqlite3_get_autocommit(db_) == 0) return;
    ULVO_LOG(warn) << L"SQLite ended the whole transaction: " << failure.what();
    aborted_ = abort_reason{failure.code(), failure.what()};
}

void storage_internals::throw_aborted() const {
    ULVO_THROW(storage_exception(aborted_->code, aborted_->text), L"The transaction was aborted earlier; code: ",
               aborted_->code);
}

void storage_internals::execute_rollback_guard(std::uint64_t savepoint_id) {
    if (aborted_) return;  // the savepoints are gone with the whole transaction
    ULVO_LOG(debug) << L"Executing rollback guard.";
    const wchar_t* step = L"Rollback savepoint error: ";
    try {
        execute_statement(savepoint_statement("rollback to savepoint ", savepoint_id).text());
        step = L"Release rollback savepoint error: ";
        execute_statement(savepoint_statement("release savepoint ", savepoint_id).text());
        return;
    } catch (const storage_exception& e) {
        if (aborted_) return;  // SQLite ended the transaction under the undo; the rest is refused
        const std::wstring message = step + widen(e.what());
        raise_critical_error(message);
        ULVO_LOG(error) << message;
        // The failure goes on as a storage error so that the store's recovery can run.
        abort_transaction(e.code(), e.what());
        ULVO_THROW(storage_exception(e.code(), e.what()), L"Undo of ", savepoint_name(savepoint_id), L" failed");
    }
}

void storage_internals::release_level(std::uint64_t savepoint_id) {
    // A body that caught the abort and returned normally must not make the caller think its
    // work was stored.
    if (aborted_) throw_aborted();
    try {
        execute_statement(savepoint_statement("release savepoint ", savepoint_id).text());
    } catch (const storage_exception& e) {
        raise_critical_error(L"Release savepoint error: " + widen(e.what()));
        log_failure(L"An exception was caught inside commit transaction: ", e);
        execute_rollback_guard(savepoint_id);
        throw;
    }
}

void storage_internals::run_in_transaction(transaction_body body) {
    const std::lock_guard<std::recursive_mutex> transaction_guard(transaction_mutex);
    // Released in reverse order of declaration: transaction_lock first, then statement_lock.
    std::unique_lock<fair_shared_mutex> statement_guard(statement_lock, std::defer_lock);
    std::unique_lock<fair_shared_mutex> transaction_lock_guard(transaction_lock, std::defer_lock);
    if (++nesting_level == 1) {
        transaction_lock_guard.lock();
        statement_guard.lock();
        owner_thread.store(std::this_thread::get_id());
    }
    const level_exit level_guard([this] {
        if (--nesting_level == 0) {
            owner_thread.store(std::thread::id{});
            aborted_.reset();
            after_commit_actions_.clear();  // a rolled-back transaction never runs them
        }
    });
    // What this level registered goes with it unless it commits.
    const std::size_t actions_mark = after_commit_actions_.size();
    bool level_released = false;
    const level_exit actions_guard([this, actions_mark, &level_released] {
        if (!level_released && after_commit_actions_.size() > actions_mark) {
            after_commit_actions_.erase(after_commit_actions_.begin() + static_cast<std::ptrdiff_t>(actions_mark),
                                        after_commit_actions_.end());
        }
    });

    const std::uint64_t id = next_savepoint_id();
    const level_exit id_guard([this, id] {
        try {
            release_savepoint_id(id);
        } catch (const std::exception& e) {
            ULVO_LOG(error) << L"Could not release savepoint id: " << e.what();
        }
    });

    execute_statement(savepoint_statement("savepoint ", id).text());  // refused once the transaction is aborted

    try {
        body();
    } catch (const storage_exception& e) {
        // A full disk or an I/O error fails this transaction and nothing else: SQLite may already
        // have rolled the whole of it back, which the undo then finds (see aborted_).
        log_failure(L"An exception was caught inside transaction: ", e);
        execute_rollback_guard(id);
        throw;
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"An exception was caught inside transaction: " << e.what();
        execute_rollback_guard(id);
        throw;
    } catch (...) {
        ULVO_LOG(debug) << L"An unknown exception was caught inside transaction.";
        execute_rollback_guard(id);
        throw;
    }
    release_level(id);
    level_released = true;
    // Still under the locks taken above: they are released when this function returns.
    if (nesting_level.load() == 1) run_after_commit_actions();
}

void storage_internals::add_after_commit_action(std::function<void()> action) {
    const std::lock_guard<std::recursive_mutex> guard(transaction_mutex);
    if (nesting_level.load() == 0 || owner_thread.load() != std::this_thread::get_id()) {
        action();
        return;
    }
    after_commit_actions_.push_back(std::move(action));
}

void storage_internals::run_after_commit_actions() noexcept {
    // An action may register another; it runs in the same pass.
    while (!after_commit_actions_.empty()) {
        std::vector<std::function<void()>> actions;
        actions.swap(after_commit_actions_);
        for (const std::function<void()>& action : actions) {
            try {
                action();
            } catch (const std::exception& e) {
                ULVO_LOG(error) << L"An action after the commit failed: " << e.what();
            } catch (...) {
                ULVO_LOG(error) << L"An action after the commit failed with an unknown exception.";
            }
        }
    }
}

}  // namespace persistence::details
