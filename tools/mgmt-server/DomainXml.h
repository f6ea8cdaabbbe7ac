#pragma once
// A domain definition as a small tree: read, changed in place and written
// back for libvirt. Keeps every element, attribute and text it read.
#include <QList>
#include <QPair>
#include <QString>

#include <vector>

namespace mgmt {

struct XmlNode {
    QString name;                             // empty for a text node
    QList<QPair<QString, QString>> attrs;
    QString text;
    std::vector<XmlNode> children;

    QString attr(const QString& key) const;
    void setAttr(const QString& key, const QString& value);
    XmlNode* child(const QString& element);
    const XmlNode* child(const QString& element) const;
    XmlNode& ensure(const QString& element);
    QString childText(const QString& element) const;
    void setChildText(const QString& element, const QString& value);
    void removeChildren(const QString& element);
    XmlNode& append(const QString& element);

    // Nothing (an empty name) when the text is not well-formed XML.
    static XmlNode parse(const QString& xml, QString* error = nullptr);
    QString toString() const;
};

// One disk of a definition as the console numbers them: 0 the system
// disk, 4 the optical drive, the others by their target letter.
struct DomainDisk {
    int port = -1;
    bool optical = false;
    QString source;
    QString format;
    QString target;
};
std::vector<DomainDisk> domainDisks(const XmlNode& domain);
QString targetForPort(int port);

}  // namespace mgmt
