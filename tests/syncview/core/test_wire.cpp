// The client message writer byte by byte, and the security-type table's
// choice among what a server offers.

#include "syncview/session/ClientMessages.h"
#include "syncview/session/Security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes lowercase hex, two digits per byte, so an expected string reads field by field. t holds
// the two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

TEST(ClientMessages, EachMessageByteByByte)
{
    rfb::PixelFormat pf;   // 32 bpp, depth 24, maxima 255, shifts 16/8/0
    // Every multi-byte field is big-endian. Traced for SetPixelFormat: type 0 and three padding
    // bytes, then bpp 0x20 (32), depth 0x18 (24), big-endian flag 0 and true-colour flag 1. After
    // that come the maxima 0x00ff each, the shifts 0x10/0x08/0x00 and three padding bytes.
    struct Case {
        const char* what;
        std::vector<uint8_t> got;
        const char* want;
    } cases[] = {
        {"ClientInit shared", clientmsg::ClientInit(true), "01"},
        {"ClientInit exclusive", clientmsg::ClientInit(false), "00"},
        {"SetPixelFormat", clientmsg::SetPixelFormat(pf), "00000000" "20180001" "00ff00ff00ff" "100800" "000000"},
        {"SetEncodings", clientmsg::SetEncodings({16, 0xFFFFFF21u, 0xC0A1E5CEu}), "02000003" "00000010" "ffffff21" "c0a1e5ce"},
        {"SetEncodings empty", clientmsg::SetEncodings({}), "02000000"},
        {"FramebufferUpdateRequest full", clientmsg::FramebufferUpdateRequest(false, 0x0500, 0x0320), "0300" "00000000" "05000320"},
        {"FramebufferUpdateRequest incremental", clientmsg::FramebufferUpdateRequest(true, 1, 2), "0301" "00000000" "00010002"},
        {"KeyEvent down", clientmsg::KeyEvent(0xFFE1, true), "04010000" "0000ffe1"},
        {"KeyEvent up, high keysym", clientmsg::KeyEvent(0x01000100u, false), "04000000" "01000100"},
        {"PointerEvent", clientmsg::PointerEvent(0x85, 0x1234, 0xFFFF), "0585" "1234ffff"},
        {"ClientCutText classic", clientmsg::ClientCutText("ab", 2, 2), "06000000" "00000002" "6162"},
        {"ClientCutText extended", clientmsg::ClientCutText("abc", 3, -3), "06000000" "fffffffd" "616263"},
        {"SetScale", clientmsg::SetScale(2), "08020000"},
        {"SetServerInput off", clientmsg::SetServerInput(true), "09010000"},
        {"SetServerInput on", clientmsg::SetServerInput(false), "09000000"},
        {"SetSingleWindow", clientmsg::SetSingleWindow(0x0102, 0x0304), "0a00" "01020304"},
        {"TextChat text", clientmsg::TextChat(2, "hi", 2), "0b000000" "00000002" "6869"},
        {"TextChat open", clientmsg::TextChat(0xFFFFFFFFu, nullptr, 0), "0b000000" "ffffffff"},
        {"KeepAliveRequest", clientmsg::KeepAliveRequest(), "0d"},
        {"PluginStreamingAck", clientmsg::PluginStreamingAck(), "50000000"},
    };
    // A negative length, as in the extended ClientCutText case, is written as its 32-bit two's
    // complement: -3 becomes fffffffd, and the text bytes follow unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(Hex(c.got), c.want) << c.what;
}

// Whatever a server lists, the pick is the most preferred known type, and
// lists of nothing known give none.
TEST(SecurityTypes, ChoiceAmongOfferedTypes)
{
    // The pick does not follow the server's order: {104, 105} and {113, 105, 104} both give 104,
    // yet {105, 2} gives 105. The last case fills all 255 slots with an unknown number.
    struct Case {
        std::vector<uint8_t> offered;
        uint32_t want;
    } cases[] = {
        {{}, 0},
        {{0}, 0},
        {{3, 4, 5, 16, 18, 19, 255}, 0},
        {{112}, 0},   // MS-Logon I is only taken from a 3.3 server
        {{1}, 1},
        {{1, 2}, 2},
        {{2, 113}, 113},
        {{113, 105, 104}, 104},
        {{104, 105}, 104},
        {{105, 2}, 105},
        {{2, 114}, 114},
        {{114, 115}, 115},
        {{1, 115, 17}, 17},
        {std::vector<uint8_t>(255, 200), 0},
    };
    for (const Case& c : cases) {
        // The failure message prints the first offered number as an int, with -1 standing for an
        // empty list.
        EXPECT_EQ(ChooseSecurityType(c.offered.data(), int(c.offered.size())), c.want)
            << "offered " << c.offered.size() << " types, first " << (c.offered.empty() ? -1 : c.offered[0]);
        // Any non-zero pick must also be found by the table lookup, so the chooser never returns a
        // number the table lacks.
        if (c.want) {
            EXPECT_NE(FindSecurityType(c.want), nullptr) << c.want;
        }
    }
}

TEST(SecurityTypes, TableAndOldNumbers)
{
    // Among the known numbers here, needs37 is true only for 104 and 105.
    struct Case {
        uint32_t number;
        bool known;
        bool needs37;
    } cases[] = {
        {0, true, false},   {1, true, false},   {2, true, false},    {17, true, false},  {104, true, true},
        {105, true, true},  {112, true, false}, {113, true, false},  {114, true, false}, {115, true, false},
        {3, false, false},  {16, false, false}, {0xFFFFFFFAu, false, false}, {256 + 2, false, false},
    };
    // 256 + 2 must be unknown although its low byte is 2, so the lookup compares the full 32-bit
    // number.
    for (const Case& c : cases) {
        const SecurityEntry* e = FindSecurityType(c.number);
        ASSERT_EQ(e != nullptr, c.known) << c.number;
        if (e) {
            EXPECT_EQ(e->number, c.number);
            EXPECT_EQ(e->needs37, c.needs37) << c.number;
        }
    }
    // Expects 17 to map to 115 and 0xFFFFFFFA to 113, while 2 and 0 stay as they are.
    EXPECT_EQ(LegacySecurityType(17), 115u);
    EXPECT_EQ(LegacySecurityType(0xFFFFFFFAu), 113u);
    EXPECT_EQ(LegacySecurityType(2), 2u);
    EXPECT_EQ(LegacySecurityType(0), 0u);
}

} // namespace
