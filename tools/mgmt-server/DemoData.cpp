// The built-in demo data set of "mgmt-server --demo".
#include "Model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace mgmt {

namespace {

// Holds the fixed part of the demo set as one JSON text, which demoData parses and extends, so it
// must stay valid JSON. The folders of the disk locations, both template files, machine 2's ISO
// and machine 1's shared folder also appear as nodes of the "files" tree, e.g. D:\VMs\win7-01 and
// C:\ISO\win7_sp1_x64.iso.
QByteArray demoBase()
{
    // The raw literal keeps every backslash as written, so the JSON escape "D:\\VMs" reaches the
    // parser as two backslashes and comes out as D:\VMs. Some entries hold empty or zero values:
    // machine 1's DVD disk has no name or location, machine 4 has vrdePort 0 and no guestIp,
    // lab-pc has the text "null" as ip, and box ZT0002 has no computers and an empty cloudPorts
    // object. The two templates give memory as "2048M" and "4096".
    return QByteArrayLiteral(R"JSON({
  "host": {"address": "127.0.0.1", "cpus": 8, "memorySize": 32768, "baseUsedMB": 2048,
           "defaultMachineFolder": "D:\\VMs"},
  "users": [
    {"user": "admin", "pass": "admin", "vmid": ""},
    {"user": "user1", "pass": "user1", "vmid": "1,3"}
  ],
  "machines": [
    {"id": "1", "name": "win7-01", "os": "Windows 7 (32 bit)", "status": 1, "cpu": 2, "mem": 2048,
     "snapshotTime": 1765500000, "vrdePort": 5001, "guestIp": "127.0.0.2", "mac": "080027A1B201",
     "disks": [
       {"port": 0, "name": "win7-01.vdi", "location": "D:\\VMs\\win7-01\\win7-01.vdi", "type": "Normal",
        "logicalSize": 102400, "size": 16106127360},
       {"port": 4, "name": "", "location": "", "type": "DVD", "logicalSize": 0, "size": 0}],
     "share": {"hostPath": "D:\\Shared\\Documents", "name": "Documents"}},
    {"id": "2", "name": "win7-02", "os": "Windows 7 (64 bit)", "status": 1, "cpu": 2, "mem": 4096,
     "snapshotTime": 0, "vrdePort": 5002, "guestIp": "127.0.0.3", "mac": "080027A1B202",
     "disks": [
       {"port": 0, "name": "win7-02.vdi", "location": "D:\\VMs\\win7-02\\win7-02.vdi", "type": "Normal",
        "logicalSize": 204800, "size": 21474836480},
       {"port": 1, "name": "win7-02-data.vdi", "location": "D:\\VMs\\win7-02\\win7-02-data.vdi", "type": "Normal",
        "logicalSize": 51200, "size": 1073741824},
       {"port": 4, "name": "win7_sp1_x64.iso", "location": "C:\\ISO\\win7_sp1_x64.iso", "type": "DVD",
        "logicalSize": 3100, "size": 3250585600}]},
    {"id": "3", "name": "win10-dev", "os": "Windows 10 (64 bit)", "status": 0, "cpu": 4, "mem": 4096,
     "snapshotTime": 1765000000, "vrdePort": 5003, "guestIp": "127.0.0.4", "mac": "080027A1B203",
     "disks": [
       {"port": 0, "name": "win10-dev.vdi", "location": "D:\\VMs\\win10-dev\\win10-dev.vdi", "type": "Normal",
        "logicalSize": 102400, "size": 32212254720}]},
    {"id": "4", "name": "xp-lab", "os": "Windows XP (32 bit)", "status": 0, "cpu": 1, "mem": 512,
     "snapshotTime": 0, "vrdePort": 0, "guestIp": "", "mac": "080027A1B204",
     "disks": [
       {"port": 0, "name": "xp-lab.vdi", "location": "D:\\VMs\\xp-lab\\xp-lab.vdi", "type": "Normal",
        "logicalSize": 10240, "size": 4294967296}]},
    {"id": "5", "name": "ubuntu-01", "os": "Ubuntu (64 bit)", "status": 1, "cpu": 2, "mem": 2048,
     "snapshotTime": 0, "vrdePort": 5005, "guestIp": "", "mac": "080027A1B205",
     "disks": [
       {"port": 0, "name": "ubuntu-01.vdi", "location": "D:\\VMs\\ubuntu-01\\ubuntu-01.vdi", "type": "Normal",
        "logicalSize": 20480, "size": 6442450944}]}
  ],
  "templates": [
    {"path": "D:\\Templates\\win7-base.ova", "os": "Windows 7 (32 bit)", "name": "win7-base", "cpu": "1", "memory": "2048M"},
    {"path": "D:\\Templates\\win10-base.ova", "os": "Windows 10 (64 bit)", "name": "win10-base", "cpu": "2", "memory": "4096"}
  ],
  "osTypes": [
    {"familyId": "Windows", "familyDescription": "Microsoft Windows", "id": "WindowsXP", "description": "Windows XP (32 bit)",
     "is64Bit": false, "recommendedRAM": 192, "recommendedHDD": 10240, "supported": 1},
    {"familyId": "Windows", "familyDescription": "Microsoft Windows", "id": "Windows7", "description": "Windows 7 (32 bit)",
     "is64Bit": false, "recommendedRAM": 512, "recommendedHDD": 25600, "supported": 1},
    {"familyId": "Windows", "familyDescription": "Microsoft Windows", "id": "Windows7_64", "description": "Windows 7 (64 bit)",
     "is64Bit": true, "recommendedRAM": 2048, "recommendedHDD": 25600, "supported": 1},
    {"familyId": "Windows", "familyDescription": "Microsoft Windows", "id": "Windows10_64", "description": "Windows 10 (64 bit)",
     "is64Bit": true, "recommendedRAM": 2048, "recommendedHDD": 51200, "supported": 1},
    {"familyId": "Windows", "familyDescription": "Microsoft Windows", "id": "Windows2008_64", "description": "Windows 2008 (64 bit)",
     "is64Bit": true, "recommendedRAM": 2048, "recommendedHDD": 25600, "supported": 1},
    {"familyId": "Linux", "familyDescription": "Linux", "id": "Ubuntu_64", "description": "Ubuntu (64 bit)",
     "is64Bit": true, "recommendedRAM": 1024, "recommendedHDD": 10240, "supported": 1},
    {"familyId": "Linux", "familyDescription": "Linux", "id": "Debian_64", "description": "Debian (64 bit)",
     "is64Bit": true, "recommendedRAM": 1024, "recommendedHDD": 8192, "supported": 1},
    {"familyId": "Linux", "familyDescription": "Linux", "id": "RedHat_64", "description": "Red Hat (64 bit)",
     "is64Bit": true, "recommendedRAM": 1024, "recommendedHDD": 8192, "supported": 1},
    {"familyId": "Other", "familyDescription": "Other", "id": "Other", "description": "Other/Unknown",
     "is64Bit": false, "recommendedRAM": 64, "recommendedHDD": 2048, "supported": 1}
  ],
  "files": [
    {"name": "C:", "children": [
      {"name": "ISO", "children": [
        {"name": "win7_sp1_x86.iso", "file": true},
        {"name": "win7_sp1_x64.iso", "file": true},
        {"name": "ubuntu-22.04-desktop-amd64.iso", "file": true}]},
      {"name": "Windows", "children": [{"name": "System32", "children": []}]},
      {"name": "readme.txt", "file": true}]},
    {"name": "D:", "children": [
      {"name": "VMs", "children": [
        {"name": "win7-01", "children": []}, {"name": "win7-02", "children": []},
        {"name": "win10-dev", "children": []}, {"name": "xp-lab", "children": []},
        {"name": "ubuntu-01", "children": []}]},
      {"name": "Templates", "children": [
        {"name": "win7-base.ova", "file": true}, {"name": "win10-base.ova", "file": true}]},
      {"name": "Shared", "children": [
        {"name": "Documents", "children": []},
        {"name": "Software", "children": [{"name": "setup.exe", "file": true}]}]},
      {"name": "ISO", "children": [{"name": "debian-12-amd64-netinst.iso", "file": true}]}]}
  ],
  "boxes": [
    {"id": "ZT0001", "type": "ZT-2000", "cloudServer": "127.0.0.1", "address": "127.0.0.1", "portForward": true,
     "cloudPorts": {"443": 0, "13389": 3389, "15900": 5911, "10080": 10080},
     "computers": [
       {"id": 1, "name": "office-pc", "ip": "192.168.10.21", "vncport": 5911, "rdpport": 3389, "powerstatus": 1,
        "filetransfer": "1",
        "ports": [{"cport": "3389", "localport": "13389"}, {"cport": "5900", "localport": "15900"},
                  {"cport": "80", "localport": "10080"}]},
       {"id": 2, "name": "lab-pc", "ip": "null", "vncport": 0, "rdpport": 0, "powerstatus": 0,
        "filetransfer": "0", "ports": []},
       {"id": 3, "name": "server-01", "ip": "192.168.10.30", "vncport": 5912, "rdpport": 13390, "powerstatus": 0,
        "filetransfer": "0",
        "ports": [{"cport": "443", "localport": "10443"}, {"cport": "5900", "localport": "15901"}]}]},
    {"id": "ZT0002", "type": "ZT-1000", "cloudServer": "127.0.0.1", "address": "127.0.0.1", "portForward": false,
     "cloudPorts": {}, "computers": []}
  ]
})JSON");
}

// Builds a folder node in the same shape as the base set: a name plus a "children" array, which is
// present and empty when no children are given, as for every archive batch.
QJsonObject folder(const QString& name, const QJsonArray& children = {})
{
    return QJsonObject{{"name", name}, {"children", children}};
}

// Builds a file node: a name and "file": true, with no "children" key, matching the file entries
// of the base set.
QJsonObject file(const QString& name)
{
    return QJsonObject{{"name", name}, {"file", true}};
}

// A host tree of a realistic size: project folders a few levels deep, more
// images, and one archive folder with thousands of entries.
void growHostTree(QJsonArray& files)
{
    // Each of the 12 projects gets 20 part folders and a README.txt, and each part holds empty src
    // and docs folders and one notes file. That makes 12 + 240 + 720 + 12 = 984 nodes under
    // Projects.
    QJsonArray projects;
    for (int p = 1; p <= 12; ++p) {
        QJsonArray parts;
        for (int k = 1; k <= 20; ++k) {
            QJsonArray inner{folder("src"), folder("docs"), file(QStringLiteral("notes-%1.txt").arg(k))};
            // Width 2, base 10 and fill '0' turn k = 7 into "part-07" and leave k = 20 as
            // "part-20", so the names sort in numeric order as text.
            parts.append(folder(QStringLiteral("part-%1").arg(k, 2, 10, QLatin1Char('0')), inner));
        }
        // README.txt is appended after the 20 parts, so it is the last entry of each project.
        parts.append(file("README.txt"));
        projects.append(folder(QStringLiteral("project-%1").arg(p, 2, 10, QLatin1Char('0')), parts));
    }
    QJsonArray images;
    // Seven file entries with mixed extensions and letter case, such as ".ISO" and ".zip".
    for (const char* n : {"win10_22h2_x64.iso", "win2008r2_x64.iso", "winxp_sp3.iso", "debian-12.5-amd64-DVD-1.iso",
                          "ubuntu-24.04-server-amd64.iso", "rhel-9.3-x86_64-dvd.ISO", "tools.zip"})
        images.append(file(QLatin1String(n)));
    QJsonArray archive;
    // The one large listing: 2000 empty folders with four-digit numbers, from "batch-0001" to
    // "batch-2000".
    for (int k = 1; k <= 2000; ++k)
        archive.append(folder(QStringLiteral("batch-%1").arg(k, 4, 10, QLatin1Char('0'))));
    // E: is appended after C: and D:, so it becomes the last top-level entry, with children in the
    // order Projects, Images, Archive.
    files.append(folder("E:", QJsonArray{folder("Projects", projects), folder("Images", images),
                                         folder("Archive", archive)}));
}

}  // namespace

// Returns the demo set as JSON bytes: the base text is parsed, its "files" array gains the E:
// drive, and the whole object is written out again.
QByteArray Model::demoData()
{
    QJsonObject root = QJsonDocument::fromJson(demoBase()).object();
    // toArray returns a copy, so the tree is grown in this local array and then stored back into
    // root; without that assignment the E: drive would be lost.
    QJsonArray files = root.value("files").toArray();
    growHostTree(files);
    root["files"] = files;
    // Compact output has no indentation or line breaks.
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

}  // namespace mgmt
