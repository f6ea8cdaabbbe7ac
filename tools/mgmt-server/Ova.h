#pragma once
// Templates as OVA files: a tar archive whose first member is the OVF
// descriptor, followed by one stream-optimised VMDK disk.
#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace mgmt {

struct OvfInfo {
    QString name;
    QString osId;              // the descriptor's operating system number
    QString osDescription;
    int cpus = 1;
    int memoryMB = 1024;
    QString diskHref;          // the archive member of the disk
    qint64 capacityBytes = 0;  // the disk's size as the guest sees it
};

struct OvaMember {
    QString name;
    qint64 offset = 0;
    qint64 size = 0;
};

struct OvaContents {
    OvfInfo ovf;
    OvaMember disk;
};

// Limits an archive from outside must keep.
constexpr qint64 maxDescriptorBytes = qint64(1) << 20;
constexpr int maxOvaMembers = 16;

// Reads and checks the whole archive before anything is written: member
// names are plain names, regular files only, exactly one descriptor and
// it comes first, one disk that is in the archive, sizes within the file
// and the declared capacity at most maxCapacity.
std::optional<OvaContents> readOva(const QString& path, qint64 maxCapacity, QString* error);
std::optional<OvfInfo> parseOvf(const QByteArray& descriptor, QString* error);
QByteArray makeOvf(const OvfInfo& info, qint64 diskFileBytes);

// Copies one member into a new file (never through an existing name).
bool extractMember(const QString& ova, const OvaMember& member, const QString& dst,
                   const std::function<bool(qint64, qint64)>& report, QString* error);
// Writes descriptor and disk as a new archive at path.
bool writeOva(const QString& path, const QString& ovfName, const QByteArray& descriptor, const QString& diskName,
              const QString& diskFile, const std::function<bool(qint64, qint64)>& report, QString* error);

}  // namespace mgmt
