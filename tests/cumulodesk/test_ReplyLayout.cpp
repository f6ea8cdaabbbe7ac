// Where the machines of a list reply lie in its bytes. Whatever the server
// sends, the layout is either exact or refused (the reply is then parsed
// whole), and it never reads past the body.

#include "cumulodesk/RefreshVMListThread.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

// One table row: a reply body, whether LayoutOf should accept it, and the byte slices it should
// report for each list member when it does.
struct LayoutCase {
    const char* name;
    QByteArray body;
    bool ok;
    // Each entry is the member's raw text as the body holds it, so 7, "x" with its quotes, and
    // null come back unparsed.
    QList<QByteArray> elements;   // the machines' bytes, when ok
};

TEST(ReplyLayout, FindsEachMachineOrRefuses)
{
    // Refusals cover a data key that is nested, repeated, escaped or not a list, a body cut
    // anywhere, and 100000 unclosed brackets; 100000 matched brackets must still come back as one
    // element.
    const QList<LayoutCase> cases = {
        {"plain", R"({"error":"0","data":[{"id":"1"},{"id":"2"}]})", true, {R"({"id":"1"})", R"({"id":"2"})"}},
        {"spaces everywhere", " {\r\n \"data\" :\t[ {\"id\":\"1\"} ,\n{\"id\":\"2\"} ] , \"error\" : \"0\" }\n ", true,
         {R"({"id":"1"})", R"({"id":"2"})"}},
        {"empty list", R"({"data":[],"error":"0"})", true, {}},
        {"brackets and quotes inside strings", R"({"data":[{"n":"a]}\"[{,"},{"n":"\\"}],"x":"data"})", true,
         {R"({"n":"a]}\"[{,"})", R"({"n":"\\"})"}},
        {"nested members", R"({"data":[{"s":{"t":[1,{"u":2}]}},7,"x",null],"error":"0"})", true,
         {R"({"s":{"t":[1,{"u":2}]}})", "7", R"("x")", "null"}},
        {"data only in a nested object", R"({"error":"0","o":{"data":[{"id":"1"}]}})", false, {}},
        {"data twice", R"({"data":[{"id":"1"}],"data":[{"id":"2"}]})", false, {}},
        {"data spelled with an escape", R"({"d\u0061ta":[{"id":"1"}],"data":[]})", false, {}},
        {"data not a list", R"({"data":{"id":"1"}})", false, {}},
        {"no data", R"({"error":"0"})", false, {}},
        {"not an object", R"([{"id":"1"}])", false, {}},
        {"empty body", "", false, {}},
        {"cut in a machine", R"({"data":[{"id":"1"},{"id":)", false, {}},
        {"cut in a string", R"({"data":[{"id":"1)", false, {}},
        {"cut after the list", R"({"data":[{"id":"1"}])", false, {}},
        {"missing comma", R"({"data":[{"id":"1"} {"id":"2"}]})", false, {}},
        {"trailing comma", R"({"data":[{"id":"1"},]})", false, {}},
        {"garbage after the object", R"({"data":[{"id":"1"}]} x)", false, {}},
        {"unclosed nesting", QByteArray(R"({"data":[)") + QByteArray(100000, '['), false, {}},
        {"deep nesting", QByteArray(R"({"data":[)") + QByteArray(100000, '[') + QByteArray(100000, ']') + "]}", true,
         {QByteArray(100000, '[') + QByteArray(100000, ']')}},
        {"backslash at the very end", QByteArray(R"({"data":["\)"), false, {}},
    };
    for (const LayoutCase& c : cases) {
        TRefreshVMListThread::ReplyLayout layout;
        // When LayoutOf refuses, the layout's contents are never inspected; only the returned flag
        // must match.
        ASSERT_EQ(TRefreshVMListThread::LayoutOf(c.body, layout), c.ok) << c.name;
        if (!c.ok)
            continue;
        QList<QByteArray> got;
        for (const auto& [begin, end] : layout.elements) {
            // Each span is bounds-checked before mid, which would otherwise clamp an overlong span
            // into a shorter slice that might still compare equal.
            ASSERT_TRUE(begin >= 0 && begin <= end && end <= c.body.size()) << c.name;
            // Spans are half-open, so end - begin is the length: {"id":"1"} at offset 9 gives
            // begin 9, end 19.
            got << c.body.mid(begin, end - begin);
        }
        EXPECT_EQ(got, c.elements) << c.name;
        // arrayBegin points at the list's opening bracket and arrayEnd one past its closing one.
        EXPECT_EQ(c.body.at(layout.arrayBegin), '[') << c.name;
        EXPECT_EQ(c.body.at(layout.arrayEnd - 1), ']') << c.name;
    }
}

} // namespace
