/*
 * Tests the index page's link rewriting at two levels. The parser tests feed
 * `find_last_update_util_link`, `deserialize_index_html`, `serialize_index_html` and
 * `make_last_update_util_link` hand-built pages. The fixture tests call `update_index_file` on a
 * page at the fixture's `index_path()`. They check that only the link's start tag changes, that
 * every failure leaves the page byte-identical with code 5646, that the size limit is 65536 bytes,
 * that the file mode and owner are kept, and that a concurrent reader only ever sees a whole page.
 */
#include "updates_management/index_page.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_utils.h"
#include "publishing_fixture.h"
#include "support/error_code.h"

namespace {

using management::updates::update_index_file;
using namespace management::updates::details;
using test_support::code_of;

const std::string link_div_start = "<div id=\"last_update_util_ref_div\">";
const std::string old_link = "<a href=\"update/old\" id=\"last_update_util_ref_a\" class=\"x\">";

// A page with the link inside its link division, between `before` and `after`.
std::string page(const std::string& before = "<html><body>\r\n", const std::string& after = "latest</a></div>\r\n</body></html>\r\n") {
    // The link's start tag is exactly `old_link`, so a found link's offsets must cut out that
    // string and nothing else.
    return before + link_div_start + "\r\n" + old_link + after;
}

TEST(index_page_parser, finds_the_link_only_in_the_first_division_with_its_id) {
    struct parse_case {
        const char* name;
        std::string page;
        bool found;
    };
    // Together these cases pin the parser's rules: it looks only in the first division, whose id
    // must match, and its first start tag inside must be the link. Markers are matched
    // case-sensitively, and a closing division is required.
    const std::vector<parse_case> cases{
        {"plain page", page(), true},
        {"empty page", "", false},
        {"another division first", "<div id=\"other\"></div>" + page(), false},
        {"division without its id first", "<div>x</div>" + page(), false},
        {"link id after the start tag's end", link_div_start + "<a href=\"x\">id=\"last_update_util_ref_a\"</a></div>", false},
        {"link after a nested division's end", link_div_start + "<div id=\"n\">x</div>" + old_link + "</a></div>", false},
        {"link before a nested division", link_div_start + old_link + "</a><div id=\"n\">x</div></div>", true},
        {"first link has another id", link_div_start + "<a id=\"other\">x</a>" + old_link + "</a></div>", false},
        {"upper-case markers", "<DIV id=\"last_update_util_ref_div\"><A id=\"last_update_util_ref_a\"></A></DIV>", false},
        {"no closing division", link_div_start + old_link + "</a>", false},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto link = find_last_update_util_link(c.page);
        ASSERT_EQ(link.has_value(), c.found);
        if (link) {
            // The link is a half-open pair of offsets [first, second) into the page, so the
            // substring's length is second minus first.
            EXPECT_EQ(c.page.substr(link->first, link->second - link->first), old_link);
        }
        // `code_of` gives -1 when nothing is thrown, so deserialization must fail with 5649
        // exactly where the parser finds no link.
        EXPECT_EQ(code_of([&] { deserialize_index_html(c.page); }), c.found ? -1 : 5649);
    }
    const std::vector<index_html_part> parts = deserialize_index_html(page("\xEF\xBB\xBF<p>\r\n"));
    // A page splits into three parts: the text before the link, the link's start tag, and the
    // rest. Joining them gives back every byte, including the leading non-ASCII bytes and the CRLF
    // line ends.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], (index_html_part{index_html_part::link_start_tag, old_link}));
    EXPECT_EQ(serialize_index_html(parts), page("\xEF\xBB\xBF<p>\r\n"));
    // The href is "update/" plus the given path, with &, ", < and > written as entities so the
    // name cannot end the attribute.
    EXPECT_EQ(make_last_update_util_link("0/utils/a&b\"<c>.sh"),
              "<a id=\"last_update_util_ref_a\" href=\"update/0/utils/a&amp;b&quot;&lt;c&gt;.sh\">");
}

class index_page : public service_test::publishing_fixture {
protected:
    void TearDown() override {
        // Cleared here as well as in the test itself, so an assertion that stops a test early
        // cannot leave the injected ENOSPC in place for later tests.
        fs_utils::details::set_replace_file_fault_hook(nullptr);
        publishing_fixture::TearDown();
    }

    std::wstring util(const std::string& name) const { return wide(bases() + "/0/utils/" + name); }
    std::string current_page() const { return test_support::read_bytes(index_path()); }

    // The text of what the call throws.
    static std::string failure_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    }
};

TEST_F(index_page, the_link_is_rewritten_and_every_other_byte_stays) {
    const std::string before = "\xEF\xBB\xBF<html>\r\n<body>\r\n";
    const std::string after = "Latest utility</a>\r\n</div>\r\n</body></html>";
    test_support::write_bytes(index_path(), page(before, after));
    update_index_file(util("tool.exe"));
    // The old tag's href and class are dropped; the new tag has only the id and the href. The text
    // after the tag is kept as it was.
    EXPECT_EQ(current_page(), before + link_div_start + "\r\n" +
                                  "<a id=\"last_update_util_ref_a\" href=\"update/0/utils/tool.exe\">" + after);
    // An empty path points the link at update/no_utils.htm.
    update_index_file(L"");
    EXPECT_EQ(current_page(), before + link_div_start + "\r\n" +
                                  "<a id=\"last_update_util_ref_a\" href=\"update/no_utils.htm\">" + after);
    // A name from the update server cannot leave the attribute.
    update_index_file(util("x\" onclick=\"y"));
    EXPECT_NE(current_page().find("href=\"update/0/utils/x&quot; onclick=&quot;y\">"), std::string::npos);
}

TEST_F(index_page, every_failure_is_5646_and_leaves_the_page_byte_identical) {
    const std::string original = page();
    test_support::write_bytes(index_path(), original);
    struct failure_case {
        const char* name;
        std::wstring util;
        std::string inner_text;
    };
    std::string upper_bases = bases();
    // The letter at size-5 is the first letter of the last path component, so this changes only
    // that letter's case. The path comparison must be case-sensitive for this case to fail.
    upper_bases[upper_bases.size() - 5] = 'B';  // ".../Bases"
    // The utility must lie under the bases directory, past a separator. A sibling such as bases2
    // shares the name's beginning but is refused, as is the bases directory itself.
    const std::vector<failure_case> cases{
        {"another letter case", wide(upper_bases + "/0/utils/tool"), "Could not determine_href"},
        {"a sibling sharing the name's beginning", wide(bases() + "2/0/utils/tool"), "Could not determine_href"},
        {"the bases directory itself", wide(bases()), "Could not determine_href"},
        {"the bases directory with a separator", wide(bases() + "/"), "Could not determine_href"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code_of([&] { update_index_file(c.util); }), 5646);
        EXPECT_NE(failure_of([&] { update_index_file(c.util); }).find(c.inner_text), std::string::npos);
        EXPECT_EQ(current_page(), original);
    }

    // The directory's entries are counted before the rename is made to fail. An equal count
    // afterwards shows that the temporary page was removed.
    const int entries = test_support::entry_count(dir.path());
    fs_utils::details::set_replace_file_fault_hook([](const std::wstring&) { return ENOSPC; });
    EXPECT_EQ(code_of([&] { update_index_file(util("tool")); }), 5646);
    EXPECT_EQ(current_page(), original);
    EXPECT_EQ(test_support::entry_count(dir.path()), entries) << "a temporary page was left behind";
    fs_utils::details::set_replace_file_fault_hook(nullptr);

    // A page without the link fails with the deserialization text, and a missing page fails with
    // "File not exist". Both fail with 5646 as well.
    test_support::write_bytes(index_path(), "<html>no link</html>");
    EXPECT_NE(failure_of([&] { update_index_file(L""); }).find("Index html deserialization error."), std::string::npos);
    ::unlink(index_path().c_str());
    EXPECT_EQ(code_of([&] { update_index_file(L""); }), 5646);
    EXPECT_NE(failure_of([&] { update_index_file(L""); }).find("File not exist"), std::string::npos);
}

TEST_F(index_page, a_page_of_65536_bytes_is_rewritten_and_one_byte_more_is_refused) {
    const std::string base = page();
    // The padding brings the page to exactly 65536 bytes, which is still accepted. The next page
    // is one byte longer and is refused with the page left untouched.
    test_support::write_bytes(index_path(), base + std::string(65536 - base.size(), ' '));
    update_index_file(L"");
    EXPECT_NE(current_page().find("update/no_utils.htm"), std::string::npos);
    const std::string too_big = base + std::string(65537 - base.size(), ' ');
    test_support::write_bytes(index_path(), too_big);
    EXPECT_NE(failure_of([&] { update_index_file(L""); }).find("File is larger than allowed."), std::string::npos);
    EXPECT_EQ(current_page(), too_big);
}

TEST_F(index_page, a_read_only_page_keeps_its_mode_owner_and_group) {
    test_support::write_bytes(index_path(), page());
    ::chmod(index_path().c_str(), 0444);
    // Only root can give the file another owner and group, so the owner and group are checked only
    // when running as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(index_path().c_str(), 4321, 33), 0);
    }
    update_index_file(util("tool"));
    struct stat st {};
    ASSERT_EQ(::stat(index_path().c_str(), &st), 0);
    // The page is replaced rather than written in place, yet it keeps the 0444 mode it had.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 33u);
    }
    EXPECT_NE(current_page().find("update/0/utils/tool"), std::string::npos);
}

TEST_F(index_page, a_reader_sees_a_whole_page_through_1000_rewrites) {
    // On a memory file system, so the test measures atomicity rather than the disk's syncs.
    std::string memory_dir = "/dev/shm/ulvo_test_XXXXXX";
    // When /dev/shm cannot be used, the test falls back to a directory under the test's own
    // directory. The guard removes whichever directory was chosen, however the test ends.
    if (::mkdtemp(memory_dir.data()) == nullptr) memory_dir = dir / "page";
    struct removed_at_end {
        std::string path;
        ~removed_at_end() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } const memory_dir_guard{memory_dir};
    ::mkdir(memory_dir.c_str(), 0755);
    index_file = memory_dir + "/index.html";
    // The settings are written again after `index_file` is changed, so that later calls use the
    // page in the memory directory.
    write_settings(bases());
    // A page of some 30000 bytes makes a write that is not whole more likely to be caught mid-way.
    test_support::write_bytes(index_path(), page("<html>" + std::string(30000, 'x') + "\r\n"));
    update_index_file(util("a"));
    const std::string page_a = current_page();
    update_index_file(util("b"));
    const std::string page_b = current_page();
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        int partial = 0;
        int reads = 0;
        // The reader reads at least once, even when the writer finishes before the reader starts.
        while (!done.load() || reads == 0) {
            const std::string seen = test_support::read_bytes(index_path());
            // Any read matching neither whole page counts as a partial view.
            partial += seen != page_a && seen != page_b;
            ++reads;
        }
        return partial;
    });
    // The writes alternate a, b, a and so on. The last one, at i=999, writes b, which is why the
    // final page must equal `page_b`.
    for (int i = 0; i < 1000; ++i) update_index_file(util(i % 2 == 0 ? "a" : "b"));
    done = true;
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(current_page(), page_b);
}

}  // namespace
