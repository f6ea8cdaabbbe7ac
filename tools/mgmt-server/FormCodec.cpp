/*
 * Converts between application/x-www-form-urlencoded text and an ordered list of name/value pairs.
 * decodeForm splits the body and runs each part through percentDecode, failing as a whole on any
 * bad escape; encodeForm goes back through percentEncode.
 */
#include "FormCodec.h"

namespace mgmt {

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

// Escapes are collected as raw bytes and read as UTF-8 only at the end, so "%C3%A9" becomes one
// character; "a%2Bb+c" gives "a+b c".
std::optional<QString> percentDecode(std::string_view text)
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes.append(' ');
        } else if (c == '%') {
            // A trailing "%4" fails, because two more characters must follow the "%".
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            bytes.append(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            bytes.append(c);
        }
    }
    return QString::fromUtf8(bytes);
}

std::optional<Fields> decodeForm(std::string_view body)
{
    Fields fields;
    size_t start = 0;
    // The <= runs one last pass for the text after the final "&". An empty body yields an empty
    // list, and "a=1&&b" yields ("a","1"), ("b","").
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view part = body.substr(start, end - start);
        if (!part.empty()) {
            const size_t eq = part.find('=');
            const auto name = percentDecode(part.substr(0, eq));
            const auto value = eq == std::string_view::npos ? std::optional<QString>(QString())
                                                            : percentDecode(part.substr(eq + 1));
            if (!name || !value)
                return std::nullopt;
            fields.append({*name, *value});
        }
        start = end + 1;
    }
    return fields;
}

std::optional<QString> fieldValue(const Fields& fields, const QString& name)
{
    for (const auto& f : fields)
        if (f.first == name)
            return f.second;
    return std::nullopt;
}

QByteArray percentEncode(const QString& text)
{
    // toPercentEncoding leaves letters, digits and "-._~" as they are and writes a blank as "%20",
    // never "+"; percentDecode reads both forms.
    return text.toUtf8().toPercentEncoding();
}

QByteArray encodeForm(const Fields& fields)
{
    QByteArray out;
    for (const auto& f : fields) {
        if (!out.isEmpty())
            out.append('&');
        out.append(percentEncode(f.first));
        out.append('=');
        out.append(percentEncode(f.second));
    }
    return out;
}

Fields maskSecrets(const Fields& fields)
{
    static const QStringList secrets{"p", "pass", "pwd", "passwd", "password"};
    Fields out = fields;
    for (Field& f : out)
        if (secrets.contains(f.first, Qt::CaseInsensitive) && !f.second.isEmpty())
            f.second = QStringLiteral("***");
    return out;
}

}  // namespace mgmt
