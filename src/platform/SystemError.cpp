/*
 * Turns an error number into a Chinese message with the number appended, using a per-platform
 * table. On Windows the table is keyed by Winsock codes, elsewhere by errno values. Numbers
 * outside the table get a generic form.
 */
#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace platform {

namespace {

struct Known {
    int code;
    const char* text;
};

#ifdef Q_OS_WIN
const Known kKnown[] = {
    {WSAENETUNREACH, "网络不可达"},
    {WSAEHOSTUNREACH, "主机不可达"},
    {WSAENETDOWN, "网络已断开"},
    {WSAEACCES, "没有权限（套接字不允许广播或被防火墙拒绝）"},
    {WSAEADDRNOTAVAIL, "请求的地址无效"},
    {WSAEAFNOSUPPORT, "不支持该地址类型"},
    {WSAEINVAL, "参数无效"},
    {WSAEMSGSIZE, "数据包太大"},
    {WSAENOBUFS, "系统缓冲区空间不足"},
    {WSAECONNREFUSED, "连接被拒绝"},
    {WSAETIMEDOUT, "连接超时"},
    {WSAEADDRINUSE, "地址已被使用"},
};
#else
const Known kKnown[] = {
    {ENETUNREACH, "网络不可达"},
    {EHOSTUNREACH, "主机不可达"},
    {ENETDOWN, "网络已断开"},
    {EACCES, "没有权限（套接字不允许广播或被防火墙拒绝）"},
    {EPERM, "操作不允许（被防火墙拒绝）"},
    {EADDRNOTAVAIL, "请求的地址无效"},
    {EAFNOSUPPORT, "不支持该地址类型"},
    {EINVAL, "参数无效"},
    {EMSGSIZE, "数据包太大"},
    {ENOBUFS, "系统缓冲区空间不足"},
    {ENOMEM, "内存不足"},
    {ECONNREFUSED, "连接被拒绝"},
    {ETIMEDOUT, "连接超时"},
    {EADDRINUSE, "地址已被使用"},
    {EMFILE, "打开的文件太多"},
    {ENOENT, "找不到文件或目录"},
};
#endif

} // namespace

QString systemErrorText(int code)
{
    // Linear search; the first matching entry wins.
    for (const Known& k : kKnown)
        if (k.code == code)
            return QStringLiteral("%1 (系统错误 %2)").arg(QString::fromUtf8(k.text)).arg(code);
#ifdef Q_OS_WIN
    // On Windows an unknown code gets only its number.
    return QStringLiteral("系统错误 %1").arg(code);
#else
    // Elsewhere strerror supplies the system's text, decoded from the local 8-bit encoding.
    return QStringLiteral("系统错误 %1: %2").arg(code).arg(QString::fromLocal8Bit(std::strerror(code)));
#endif
}

} // namespace platform
