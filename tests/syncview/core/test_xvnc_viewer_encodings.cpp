// The viewer's own session against a real VNC server for every encoding the
// server speaks: the encoding chosen on the command line (or as the preferred
// one in the options) is what the server uses, and the viewer's framebuffer
// equals the server's screen, first for a still desktop and then while a
// picture moves, text scrolls and a clock changes.

#include "FramebufferCompare.h"
#include "ViewerTestUtil.h"

#include "decoders/XvncPeer.h"
#include "platform/ScriptedPrompter.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

using namespace xvncpeer;

namespace {

struct ViewerCase {
    const char* name;
    const char* args;                              // after the target
    std::function<void(VNCOptions&)> options;      // as an options file or dialog would set them
    // The encoding the server must have used at least once, as the status
    // window names it; empty when the server chooses freely (it uses Raw and
    // RRE only while nothing better is offered beside them).
    const char* used;
    bool lossless;
};

// The options file's "use_encoding_N" keys with only one encoding (and
// CopyRect) switched on, and that one preferred.
std::function<void(VNCOptions&)> Only(uint32_t e)
{
    return [e](VNCOptions& o) {
        o.m_UseEnc.fill(false);
        o.m_UseEnc[size_t(e)] = true;
        o.m_UseEnc[enc::CopyRect] = true;
        o.m_PreferredEncoding = int(e);
    };
}

bool Matches(const ViewerCase& c, const std::pair<int, double>& d)
{
    // Lossless encodings exactly; JPEG within its rounding.
    return c.lossless ? d.first == 0 : d.second < 6.0 && d.first < 160;
}

class XvncViewer : public ::testing::TestWithParam<ViewerCase> {};

} // namespace

TEST_P(XvncViewer, FramebufferEqualsTheServerScreenAndFollowsIt)
{
    const ViewerCase& c = GetParam();
    if (QStandardPaths::findExecutable("Xvnc").isEmpty())
        GTEST_SKIP() << "Xvnc is not installed";
    QTemporaryDir tmp;
    Peer peer;
    ASSERT_TRUE(peer.Start()) << "Xvnc did not start";
    ASSERT_TRUE(peer.Show(Desktop(0), tmp.filePath("d0.png")));

    VNCOptions o{VNCOptions::NoFile{}};
    // The remote cursor is not part of the server's screen picture.
    o.ParseCommandLine(QStringLiteral("127.0.0.1:%1 /nocursorshape /nostatus ").arg(peer.port) + c.args);
    if (c.options)
        c.options(o);
    platform::ScriptedPrompter prompter;
    ClientConnection cc(nullptr, o);
    cc.StartSession();
    // The encodings the viewer reported using, as its status window shows them.
    std::set<QString> labels;
    auto seen = [&] {
        if (!cc.Info().encodingLabel.isEmpty())
            labels.insert(cc.Info().encodingLabel);
        return !labels.empty();
    };
    ASSERT_TRUE(WaitFor(seen, 15000)) << "no first update";
    RfbSession& s = *cc.session;

    auto check = [&](const char* when) {
        const QImage server = peer.Screen(tmp.filePath("screen.png"));
        std::pair<int, double> d;
        // The viewer asks again after each update; give it time to catch up.
        const bool same = WaitFor([&] { return seen() && Matches(c, d = Difference(server, ViewerImage(s))); }, 10000, 100);
        EXPECT_TRUE(same) << when << ": largest difference " << d.first << ", mean " << d.second;
        if (!same)
            ViewerImage(s).save(tmp.filePath("viewer.png"));
    };
    check("still desktop");
    for (int step = 1; step <= 4; ++step) {
        ASSERT_TRUE(peer.Show(Desktop(step * 3), tmp.filePath(QString("d%1.png").arg(step))));
        check(qPrintable(QString("after change %1").arg(step)));
    }
    if (c.used) {
        QStringList all(labels.begin(), labels.end());
        EXPECT_TRUE(labels.count(QString::fromLatin1(c.used))) << "the server never used " << c.used << "; it used "
                                                               << all.join(", ").toStdString();
    }
    EXPECT_TRUE(s.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, XvncViewer,
    ::testing::Values(
        ViewerCase{"Raw", "/noauto /encoding raw", nullptr, nullptr, true},
        ViewerCase{"RRE", "/noauto /encoding rre", nullptr, nullptr, true},
        ViewerCase{"Hextile", "/noauto /encoding hextile", nullptr, "Hextile", true},
        ViewerCase{"TightJpegQuality2", "/noauto /encoding tight /quality 2", nullptr, "Tight", false},
        ViewerCase{"TightJpegQuality6", "/noauto /encoding tight /quality 6", nullptr, "Tight", false},
        ViewerCase{"TightJpegQuality9", "/noauto /encoding tight /quality 9", nullptr, "Tight", false},
        ViewerCase{"ZRLE", "/noauto /encoding zrle", nullptr, "ZRLE", true},
        ViewerCase{"HextilePreferredInTheOptions", "/noauto",
                   [](VNCOptions& o) { o.m_PreferredEncoding = enc::Hextile; }, "Hextile", true},
        ViewerCase{"ZrlePreferredInTheOptions", "/noauto",
                   [](VNCOptions& o) { o.m_PreferredEncoding = enc::ZRLE; }, "ZRLE", true},
        // Raw and RRE carry pixels only when nothing better is on offer.
        ViewerCase{"RawOnlyInTheOptions", "/noauto", Only(enc::Raw), "Raw", true},
        ViewerCase{"RreOnlyInTheOptions", "/noauto", Only(enc::RRE), "RRE", true}),
    [](const auto& info) { return std::string(info.param.name); });
