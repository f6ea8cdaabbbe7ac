/*
 * Checks that decodeForm keeps field order, decodes escapes and plus signs, refuses malformed
 * escapes, and inverts encodeForm.
 */
#include "FormCodec.h"

#include <gtest/gtest.h>

using mgmt::decodeForm;
using mgmt::Fields;

TEST(FormCodec, KeepsOrderAndDecodesEscapes)
{
    // "%2B" gives a literal plus while a bare "+" gives a space; "empty=" and "bare" both give an
    // empty value.
    const auto f = decodeForm("b=2&a=%26x%3Dy%2B&c=a+b&empty=&bare");
    ASSERT_TRUE(f.has_value());
    const Fields expected{{"b", "2"}, {"a", "&x=y+"}, {"c", "a b"}, {"empty", ""}, {"bare", ""}};
    EXPECT_EQ(*f, expected);
}

TEST(FormCodec, DecodesUtf8)
{
    const auto f = decodeForm("name=%E8%AE%A1%E7%AE%97%E6%9C%BA");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->at(0).second, QString::fromUtf8("计算机"));
}

TEST(FormCodec, RefusesMalformedEscapes)
{
    for (const char* body : {"a=%", "a=%4", "a=%zz", "%G1=x", "a=1&b=%2"})
        EXPECT_FALSE(decodeForm(body).has_value()) << body;
}

TEST(FormCodec, EncodeThenDecodeIsIdentity)
{
    // Values carry &, =, + and %, so the round trip needs encodeForm to escape each.
    const Fields fields{{"u", "a&b=c+d%e f"}, {"p", QString::fromUtf8("密码")}};
    const auto back = decodeForm(mgmt::encodeForm(fields).toStdString());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, fields);
}
