/*
 * Tests MAC parsing, MAC validation with its messages, and the wake-up packet sent over UDP. An
 * environment variable redirects WakeOnLan to a loopback port, where a test socket receives the
 * packet.
 */
#include "common/CommonUnit.h"
#include "platform/ScriptedPrompter.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include "GTestQtWait.h"

namespace {

const TMacAddress expected{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// Returns the text of the platform::Error that MACAddressFromStr throws, or an empty string when
// the text parses.
QString errorOf(const QString& text)
{
    try {
        MACAddressFromStr(text);
    } catch (const platform::Error& e) {
        return e.text;
    }
    return {};
}

} // namespace

TEST(MACAddressFromStr, EverySeparatorFormGivesTheSameBytes)
{
    // Hyphens, colons, dots, spaces, underscores, no separator at all and surrounding spaces all
    // parse, with hex digits in either case.
    for (const char* text : {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e", "001A2B3C4D5E", "00 1A 2B 3C 4D 5E",
                             "00.1a.2B.3c.4D.5e", " 00-1a:2b 3C.4d_5E "})
        EXPECT_EQ(MACAddressFromStr(text), expected) << text;
    EXPECT_EQ(MACAddressFromStr("ff:FF:fF:Ff:09:aB"), (TMacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0xAB}));
}

TEST(MACAddressFromStr, TooShortAndTooLong)
{
    struct Case {
        const char* text;
        const char* error;
    };
    // Five hex pairs, an empty string, an odd trailing digit and non-hex letters all count as too
    // short; any digits past twelve count as too long.
    for (const Case& c : {Case{"00-1A-2B-3C-4D", "MAC Address too short"}, Case{"", "MAC Address too short"},
                          Case{"00-1A-2B-3C-4D-5", "MAC Address too short"}, Case{"ghijkl", "MAC Address too short"},
                          Case{"00-1A-2B-3C-4D-5E-6", "MAC Address too long"},
                          Case{"00-1A-2B-3C-4D-5E-6F", "MAC Address too long"}})
        EXPECT_EQ(errorOf(c.text), QString(c.error)) << c.text;
}

TEST(MacVerify, AcceptedAndRefusedWithTheirMessages)
{
    const QString invalid = "MAC 地址不合法！";
    const QString separator = "MAC 地址不合法,请使用 “:” 作为分隔符！";
    struct Case {
        const char* text;
        bool ok;
        QString message;
    };
    // MacVerify accepts only six pairs joined by hyphens or colons. Dots get their own separator
    // message. The all-FF and all-zero addresses, bare digits, bad hex and a trailing colon are
    // invalid.
    const Case cases[] = {
        {"00-1a-2b-3c-4d-5e", true, {}},
        {"00:1A:2B:3C:4D:5E", true, {}},
        {"aa-bb-cc-dd-ee-ff", true, {}},
        {"00:1A:2B:3C:4D", false, invalid},
        {"00.1A.2B.3C.4D.5E", false, separator},
        {"AA.BB.CC.DD.EE.FF", false, separator},
        {"AABBCCDDEEFF", false, invalid},
        {"FF:FF:FF:FF:FF:FF", false, invalid},
        {"ff-ff-ff-ff-ff-ff", false, invalid},
        {"00:00:00:00:00:00", false, invalid},
        {"00:1G:2B:3C:4D:5E", false, invalid},
        {"00:1A:2B:3C:4D:5E:", false, invalid},
    };
    for (const Case& c : cases) {
        // A fresh prompter per case records what MacVerify shows; on refusal that must be exactly
        // one information prompt without an owner window.
        platform::ScriptedPrompter prompter;
        EXPECT_EQ(MacVerify(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_TRUE(prompter.prompts.isEmpty()) << c.text;
        } else {
            ASSERT_EQ(prompter.prompts.size(), 1) << c.text;
            EXPECT_EQ(prompter.last().text, c.message) << c.text;
            EXPECT_EQ(prompter.last().caption, QString("提示"));
            EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);
            EXPECT_FALSE(prompter.last().hadOwner);
        }
    }
}

TEST(WakeOnLan, MagicPacketArrivesOnLoopback)
{
    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress::LocalHost, 0));
    qputenv("ZANTRO_BROADCAST", "127.0.0.1:" + QByteArray::number(rx.localPort()));
    WakeOnLan("00:1A:2B:3C:4D:5E");
    QTRY_VERIFY_WITH_TIMEOUT(rx.hasPendingDatagrams(), 5000);
    const QByteArray d = rx.receiveDatagram().data();
    // 102 bytes: six 0xFF bytes, then the six MAC bytes repeated 16 times (6 + 16 x 6 = 102).
    ASSERT_EQ(d.size(), 102);
    EXPECT_EQ(d.left(6), QByteArray(6, char(0xFF)));
    const QByteArray mac("\x00\x1A\x2B\x3C\x4D\x5E", 6);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(d.mid(6 + 6 * i, 6), mac) << "copy " << i;
    EXPECT_EQ(quint8(d.back()), 0x5E);
}

TEST(WakeOnLan, TargetDefaultsToBroadcastAndBadTextSendsNothing)
{
    qunsetenv("ZANTRO_BROADCAST");
    // With the variable unset, the packet goes to the limited broadcast address on port 7.
    EXPECT_EQ(WakeOnLanAddress(), QString("255.255.255.255"));
    EXPECT_EQ(WakeOnLanPort, 7);

    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress::LocalHost, 0));
    qputenv("ZANTRO_BROADCAST", "127.0.0.1:" + QByteArray::number(rx.localPort()));
    // Text that is too short throws before anything is sent, so the socket stays empty after the
    // wait.
    EXPECT_THROW(WakeOnLan("00:1A:2B"), platform::Error);
    QTest::qWait(100);
    EXPECT_FALSE(rx.hasPendingDatagrams());
}
