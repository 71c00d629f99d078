/*
 * Covers the message catalogue from a parsed document up to the process-wide instance. parse turns
 * a document into texts keyed by numeric id and language, and refuses a faulty document whole with
 * one exception naming the source and the fault. load_file adds checks on the file itself before
 * parsing. get_instance_hmodule loads the shared catalogue lazily through the path provider that
 * catalogue_fixture installs; the fixture counts provider calls in path_reads and clears the
 * loaded catalogue when it is built and destroyed, so each test starts from an unloaded state.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue_fixture.h"
#include "localization/message_catalogue.h"
#include "support/log_capture.h"

namespace {

using localization::localization_exception;
using localization::message_catalogue;
using test_support::catalogue_document;
using test_support::message;
using testing::HasSubstr;

// Ids are matched by value and language tags without regard to case: "0x5" is found as 5, and
// "RU-ru" is found under 0x419. Entities and CDATA are unescaped and the comment is skipped.
TEST(message_catalogue, texts_by_id_and_exact_language) {
    const auto catalogue = message_catalogue::parse(
        catalogue_document("<!-- a comment -->\n"
                           "<message id=\"0x42000001\">\n"
                           "  <text lang=\"en-US\">Test &amp; more</text>\n"
                           "  <text lang=\"RU-ru\">\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82</text>\n"
                           "</message>\n" +
                           message("0xC1000093", "en-US", "<![CDATA[a <b> %1]]>") + message("0x5", "de-DE", " x ")),
        "inline");
    // Two texts come from the first message and one each from the other two; the comment adds
    // none.
    EXPECT_EQ(catalogue.size(), 4u);
    EXPECT_EQ(*catalogue.find(0x42000001, 0x409), L"Test & more");
    EXPECT_EQ(*catalogue.find(0x42000001, 0x419), L"\u0422\u0435\u0441\u0442");
    EXPECT_EQ(*catalogue.find(0xC1000093, 0x409), L"a <b> %1");
    EXPECT_EQ(*catalogue.find(5, 0x407), L" x ");  // white space is the text's own
    // A message with no text in the asked language gives nullptr; the en-US text is not returned
    // in its place.
    EXPECT_EQ(catalogue.find(0x42000001, 0x407), nullptr);
    EXPECT_EQ(catalogue.find(0x42000002, 0x409), nullptr);
}

// Each row pairs a document with a piece of the refusal text; the source name given to parse, not
// a real file, opens every message.
TEST(message_catalogue, faulty_documents_are_refused_whole) {
    struct row {
        std::string document;
        const char* fault;
    };
    const auto doc = [](const std::string& messages) { return catalogue_document(messages); };
    // The last row collides because "0x1" and "0x00000001" are the same id and "en-US" and "en-us"
    // the same language; the fault names the later message as it was written.
    const row rows[] = {
        {"<message_catalogue>", "not well-formed XML (Start-end tags mismatch at offset"},
        {"", "not well-formed XML (No document element found at offset 0)"},
        {"<catalogue/>", "the root element is not message_catalogue"},
        {doc("<msg id=\"0x1\"/>"), "unexpected element msg"},
        {doc("stray"), "text outside a message"},
        {doc(message("42000001", "en-US", "x")), "message id '42000001' is not 0x and one to eight hexadecimal"},
        {doc(message("0x", "en-US", "x")), "message id '0x' is not"},
        {doc(message("0x123456789", "en-US", "x")), "message id '0x123456789' is not"},
        {doc(message("0x4200000G", "en-US", "x")), "message id '0x4200000G' is not"},
        {doc("<message><text lang=\"en-US\">x</text></message>"), "message id '' is not"},
        {doc(message("0x1", "xx-YY", "x")), "message 0x1 has a text in the unknown language 'xx-YY'"},
        {doc(message("0x1", "", "x")), "message 0x1 has a text in the unknown language ''"},
        {doc(message("0x1", "en-US", "")), "the en-US text of message 0x1 is empty"},
        {doc(message("0x1", "en-US", "a<b/>c")), "the en-US text of message 0x1 holds markup"},
        {doc(message("0x1", "en-US", "\xff")), "the en-US text of message 0x1 is not valid UTF-8"},
        {doc("<message id=\"0x1\"/>"), "message 0x1 has no text"},
        {doc("<message id=\"0x1\"><other/></message>"), "message 0x1 holds something other than text elements"},
        {doc(message("0x1", "en-US", "a") + message("0x00000001", "en-us", "b")), "message 0x00000001 has two en-us texts"},
    };
    // A document that parses is recorded as a failure instead of throwing, so the remaining rows
    // still run.
    for (const auto& r : rows) {
        try {
            message_catalogue::parse(r.document, "/x/cat.xml");
            ADD_FAILURE() << "accepted: " << r.document;
        } catch (const localization_exception& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("Message catalogue '/x/cat.xml' is refused: ")) << r.document;
            EXPECT_THAT(e.what(), HasSubstr(r.fault)) << r.document;
        }
    }
}

// A missing file reports the system's error text; an empty name gives a path that is not a regular
// file, which is refused before any read.
TEST(message_catalogue, file_that_cannot_be_read) {
    test_support::catalogue_fixture fixture;
    EXPECT_THAT([&] { message_catalogue::load_file(fixture.file("absent.xml")); },
                testing::ThrowsMessage<localization_exception>(HasSubstr("cannot be opened: No such file or directory")));
    EXPECT_THAT([&] { message_catalogue::load_file(fixture.file("")); },
                testing::ThrowsMessage<localization_exception>(HasSubstr("it is not a regular file")));
    // A sparse file: nothing of it is read or allocated.
    std::ofstream(fixture.path()).close();
    // One byte over the 16 MiB the message names; the file is sparse, so the refusal must come
    // from its size and not from reading it.
    std::filesystem::resize_file(fixture.path(), 16 * 1024 * 1024 + 1);
    EXPECT_THAT([&] { message_catalogue::load_file(fixture.path()); },
                testing::ThrowsMessage<localization_exception>(
                    testing::EndsWith("ulvo_messages.xml' is refused: it is larger than 16 MiB")));
    // write truncates the same file and clears the loaded catalogue, so this load reads the small
    // document.
    fixture.write(message("0x1", "en-US", "one"));
    EXPECT_EQ(*message_catalogue::load_file(fixture.path()).find(1, 0x409), L"one");
}

// A failed load is remembered: three calls all throw the same generic message, yet the path is
// read once and the warning logged once.
TEST(catalogue_instance, a_missing_file_is_tried_once) {
    test_support::catalogue_fixture fixture;
    test_support::log_capture capture;
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT([] { localization::get_instance_hmodule(); },
                    testing::ThrowsMessage<localization_exception>(testing::StrEq("Failed to load localization library")));
    }
    EXPECT_EQ(fixture.path_reads, 1);
    const auto warnings = capture.texts_starting_with(L"Could not load the message catalogue: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(L"ulvo_messages.xml' cannot be opened"));
    // Putting the file in place later changes nothing: the failed load stands until the process ends.
    std::ofstream(fixture.path()) << catalogue_document(message("0x1", "en-US", "one"));
    EXPECT_THROW(localization::get_instance_hmodule(), localization_exception);
    EXPECT_EQ(fixture.path_reads, 1);
}

// A document the parser refuses is logged with the parse fault, while the caller only gets the
// generic localization_exception.
TEST(catalogue_instance, a_refused_file_is_reported_and_not_loaded) {
    test_support::catalogue_fixture fixture;
    std::ofstream(fixture.path()) << "<broken";
    test_support::log_capture capture;
    EXPECT_THROW(localization::get_instance_hmodule(), localization_exception);
    EXPECT_THAT(capture.texts_starting_with(L"Could not load the message catalogue: ").at(0),
                HasSubstr(L"is refused: not well-formed XML"));
}

// An exception from the path provider is not remembered, unlike a failed load: it reaches the
// caller unchanged and the next call asks for the path again. Once loaded, later calls return the
// same pointer without a third call.
TEST(catalogue_instance, a_path_that_cannot_be_read_is_tried_again) {
    test_support::catalogue_fixture fixture;
    fixture.write(message("0x1", "en-US", "one"));
    int calls = 0;
    localization::set_catalogue_path_provider([&]() -> std::string {
        if (++calls == 1) throw std::runtime_error("registry value TextResources is missing");
        return fixture.path();
    });
    EXPECT_THAT([] { localization::get_instance_hmodule(); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("registry value TextResources is missing")));
    const auto loaded = localization::get_instance_hmodule();
    EXPECT_EQ(*loaded->find(1, 0x409), L"one");
    EXPECT_EQ(localization::get_instance_hmodule(), loaded);
    EXPECT_EQ(calls, 2);

    // With no provider and the loaded catalogue cleared, the next load fails because no path is
    // configured.
    localization::set_catalogue_path_provider(nullptr);
    localization::details::reset_catalogue_for_tests();
    EXPECT_THAT([] { localization::get_instance_hmodule(); },
                testing::ThrowsMessage<localization_exception>(HasSubstr("path is not configured")));
}

// Eight threads race on the first call; one path read and one shared pointer show the load runs
// once and every thread gets its result.
TEST(catalogue_instance, first_use_from_many_threads_loads_once) {
    test_support::catalogue_fixture fixture;
    fixture.write(message("0x1", "en-US", "one"));
    std::vector<std::thread> threads;
    std::vector<const message_catalogue*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = localization::get_instance_hmodule().get(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fixture.path_reads, 1);
    for (const auto* c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
