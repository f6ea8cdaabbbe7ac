#pragma once
// A stand-in for a client program that ends at once with an error, as a real
// one does when its server cannot be reached.

#include <QByteArray>
#include <QFile>
#include <QString>

// Writes an executable script at path that prints complaint on its error
// output and exits with code; false when it cannot be written.
inline bool WriteFailingProgram(const QString& path, const QByteArray& complaint, int code = 1)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write("#!/bin/sh\necho '" + complaint + "' >&2\nexit " + QByteArray::number(code) + "\n");
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
