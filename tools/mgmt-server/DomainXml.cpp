/*
 * Implements the tree behind XmlNode: parse builds nested nodes with QXmlStreamReader, the
 * accessors find, add, change and drop elements, attributes and text in place, and toString writes
 * the tree with QXmlStreamWriter. Text lives in child nodes with an empty name, so childText and
 * setChildText work on those nodes. domainDisks numbers the disk entries of a parsed domain, and
 * targetForPort maps a number back to a target name.
 */
#include "DomainXml.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace mgmt {

QString XmlNode::attr(const QString& key) const
{
    for (const auto& a : attrs)
        if (a.first == key)
            return a.second;
    return {};
}

void XmlNode::setAttr(const QString& key, const QString& value)
{
    for (auto& a : attrs)
        if (a.first == key) {
            a.second = value;
            return;
        }
    attrs.append({key, value});
}

// Returns the first child of this name; the pointer is valid only until its parent's children
// vector gains or loses an entry.
XmlNode* XmlNode::child(const QString& element)
{
    for (auto& c : children)
        if (c.name == element)
            return &c;
    return nullptr;
}

const XmlNode* XmlNode::child(const QString& element) const
{
    for (const auto& c : children)
        if (c.name == element)
            return &c;
    return nullptr;
}

XmlNode& XmlNode::ensure(const QString& element)
{
    if (XmlNode* c = child(element))
        return *c;
    return append(element);
}

XmlNode& XmlNode::append(const QString& element)
{
    XmlNode n;
    n.name = element;
    children.push_back(n);
    return children.back();
}

// Joins only the direct text nodes of the first such element and trims the result, so "<path> /a
// </path>" gives "/a"; text inside nested elements is skipped.
QString XmlNode::childText(const QString& element) const
{
    const XmlNode* c = child(element);
    if (!c)
        return {};
    QString t;
    for (const auto& x : c->children)
        if (x.name.isEmpty())
            t += x.text;
    return t.trimmed();
}

void XmlNode::setChildText(const QString& element, const QString& value)
{
    XmlNode& c = ensure(element);
    c.children.clear();
    XmlNode t;
    t.text = value;
    c.children.push_back(t);
}

void XmlNode::removeChildren(const QString& element)
{
    std::erase_if(children, [&](const XmlNode& c) { return c.name == element; });
}

XmlNode XmlNode::parse(const QString& xml, QString* error)
{
    QXmlStreamReader r(xml);
    XmlNode root;
    // Only the innermost open node gains children, and its earlier children are already closed, so
    // the pointers held for its ancestors stay valid.
    std::vector<XmlNode*> stack;
    XmlNode top;   // holder of the document element
    stack.push_back(&top);
    while (!r.atEnd()) {
        const auto token = r.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // Nesting beyond 64 levels stops reading; the stack then holds more than one entry, so
            // the check below reports a failure.
            if (stack.size() > 64)
                break;
            XmlNode& n = stack.back()->append(r.name().toString());
            for (const auto& a : r.attributes())
                n.attrs.append({a.qualifiedName().toString(), a.value().toString()});
            stack.push_back(&n);
        } else if (token == QXmlStreamReader::EndElement) {
            stack.pop_back();
        } else if (token == QXmlStreamReader::Characters && !r.isWhitespace()) {
            XmlNode t;
            t.text = r.text().toString();
            stack.back()->children.push_back(t);
        }
    }
    if (r.hasError() || stack.size() != 1 || top.children.size() != 1) {
        if (error)
            *error = r.hasError() ? r.errorString() : QStringLiteral("not one document element");
        return root;
    }
    return top.children.front();
}

namespace {
void writeNode(QXmlStreamWriter& w, const XmlNode& n)
{
    if (n.name.isEmpty()) {
        w.writeCharacters(n.text);
        return;
    }
    w.writeStartElement(n.name);
    for (const auto& a : n.attrs)
        w.writeAttribute(a.first, a.second);
    for (const auto& c : n.children)
        writeNode(w, c);
    w.writeEndElement();
}
}  // namespace

QString XmlNode::toString() const
{
    QString out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    writeNode(w, *this);
    return out;
}

QString targetForPort(int port)
{
    // Port 0 gives "vda", 1 gives "vdb", and 4 gives "vde".
    return QStringLiteral("vd") + QChar('a' + port);
}

std::vector<DomainDisk> domainDisks(const XmlNode& domain)
{
    std::vector<DomainDisk> out;
    const XmlNode* devices = domain.child("devices");
    if (!devices)
        return out;
    for (const auto& d : devices->children) {
        if (d.name != QLatin1String("disk"))
            continue;
        DomainDisk disk;
        disk.optical = d.attr("device") == QLatin1String("cdrom");
        if (const XmlNode* s = d.child("source"))
            disk.source = s->attr("file");
        if (const XmlNode* drv = d.child("driver"))
            disk.format = drv->attr("type");
        if (const XmlNode* t = d.child("target"))
            disk.target = t->attr("dev");
        // An optical drive is numbered 4 whatever its target. Other disks take the last letter of
        // a three-character target, so "vdb" gives 1 and "sdc" gives 2, while "vdaa" keeps -1.
        if (disk.optical) {
            disk.port = 4;
        } else if (disk.target.size() == 3 && disk.target.at(2) >= 'a' && disk.target.at(2) <= 'z') {
            disk.port = disk.target.at(2).unicode() - 'a';
        }
        out.push_back(disk);
    }
    return out;
}

}  // namespace mgmt
