// Plain sqlite3 access for tests that prepare or inspect database files beside the store, and
// small helpers the store's tests share.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence_lib/model.h"
#include "support/temp_dir.h"
#include "persistence_lib/update_tables.h"

namespace test_support {

class raw_db {
public:
    explicit raw_db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db_);
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~raw_db() { sqlite3_close_v2(db_); }
    raw_db(const raw_db&) = delete;
    raw_db& operator=(const raw_db&) = delete;

    // Runs every statement of the text; returns SQLite's code.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    void must(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + text);
        }
    }
    // Every row, its columns joined by '|', NULL written as "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> result;
        char* error = nullptr;
        const int code = sqlite3_exec(
            db_, sql.c_str(),
            [](void* out, int count, char** values, char**) {
                std::string row;
                for (int i = 0; i < count; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                static_cast<std::vector<std::string>*>(out)->push_back(row);
                return 0;
            },
            &result, &error);
        if (code != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + text);
        }
        return result;
    }
    std::string value(const std::string& sql) {
        const auto all = rows(sql);
        return all.empty() ? std::string() : all.front();
    }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The text of what `f` throws, or "no exception".
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

inline std::shared_ptr<persistence::db_model_impl> service_model() {
    auto model = ulvo::details::make_current_db_model();
    ulvo::details::register_older_db_model(*model, 0, ulvo::details::make_db_model_v0());
    ulvo::details::register_older_db_model(*model, 1, ulvo::details::make_db_model_v1());
    return model;
}

// The user tables of a file, ascending.
inline std::vector<std::string> table_names(raw_db& db) {
    return db.rows("select name from sqlite_master where type='table' and name not like 'sqlite_%' order by name;");
}

}  // namespace test_support
