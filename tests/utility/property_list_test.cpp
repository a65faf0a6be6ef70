/*
 * Feeds small XML texts to the parser and checks the typed values, lookups and refusals that come
 * back. One helper wraps a body in the declaration, doctype and plist element, and the other
 * passes text and length to PropertyList. Values are read through typed getters or by casting
 * value() to the exact stored type. A refused document gives an invalid PropertyList instead of an
 * exception, so the rejection tests only look at isValid().
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utility/property_list.h"

using orvane::PropertyList;
using orvane::u8string;

namespace {
// The length comes from the string, so the parser gets exactly these bytes, including ones that
// are not valid UTF-8.
PropertyList parse(const std::string& xml)
{
    return PropertyList::parse(xml.data(), xml.size());
}

// The line breaks around the body mean that even an empty body leaves white space inside the plist
// element.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}
}  // namespace

// The shape of a disk image's resource fork: dict -> array -> dict with data.
TEST(PropertyList, ResourceForkShape)
{
    PropertyList root = parse(plist(R"(<dict>
  <key>resource-fork</key>
  <dict>
    <key>blkx</key>
    <array>
      <dict>
        <key>Attributes</key><string>0x0050</string>
        <key>CFName</key><string>Driver &amp; Partition (caf&#233;)</string>
        <key>Data</key>
        <data>
        bWlzaAAAAAE=
        </data>
        <key>ID</key><integer>-1</integer>
        <key>Ratio</key><real>0.25</real>
        <key>Locked</key><true/>
        <key>Hidden</key><false/>
        <key>When</key><date>2013-04-01T10:00:00Z</date>
      </dict>
    </array>
  </dict>
</dict>)"));
    ASSERT_TRUE(root.isDictionary());
    PropertyList blkx = root["resource-fork"]["blkx"];
    ASSERT_TRUE(blkx.isArray());
    ASSERT_EQ(blkx.array()->size(), 1u);
    PropertyList entry = blkx.array()->at(0);
    ASSERT_TRUE(entry.isDictionary());

    ASSERT_TRUE(entry["Data"].isData());
    auto data = entry["Data"].data();
    // The white space around the base64 text is not part of it: 12 characters with one '=' give 3
    // * 3 - 1 = 8 bytes.
    ASSERT_EQ(data->length(), 8u);
    // memcmp is used because the payload contains zero bytes, which would end a C string
    // comparison early.
    EXPECT_EQ(std::memcmp(data->data(), "mish\0\0\0\1", 8), 0);

    EXPECT_EQ(*boost::any_cast<std::shared_ptr<u8string>>(entry["Attributes"].value()), u8string("0x0050"));
    // Both kinds of reference are resolved: &amp; becomes '&', and character 233 becomes the two
    // UTF-8 bytes C3 A9.
    EXPECT_EQ(boost::any_cast<std::shared_ptr<u8string>>(entry["CFName"].value())->str(),
              "Driver & Partition (caf\xC3\xA9)");
    // any_cast matches the stored type exactly. Integers are held as long long, so a cast to int
    // would throw even though -1 fits.
    EXPECT_EQ(boost::any_cast<long long>(entry["ID"].value()), -1);
    EXPECT_EQ(boost::any_cast<double>(entry["Ratio"].value()), 0.25);
    EXPECT_TRUE(boost::any_cast<bool>(entry["Locked"].value()));
    EXPECT_FALSE(boost::any_cast<bool>(entry["Hidden"].value()));
    EXPECT_EQ(*boost::any_cast<std::shared_ptr<std::string>>(entry["When"].value()), "2013-04-01T10:00:00Z");

    // Copies share the containers.
    PropertyList copy = root;
    // Comparing the pointers, not the contents, shows that a change made through one copy is
    // visible in the other.
    EXPECT_EQ(copy.dictionary().get(), root.dictionary().get());

    // The same document from a buffer.
    std::string xml = plist("<array><integer>7</integer></array>");
    orvane::Buffer buffer(xml.data(), xml.size());
    PropertyList fromBuffer = PropertyList::parse(buffer);
    ASSERT_TRUE(fromBuffer.isArray());
    EXPECT_EQ(boost::any_cast<long long>(fromBuffer.array()->at(0).value()), 7);
}

TEST(PropertyList, DictionaryRules)
{
    // Without the plist wrapper, and a repeated key keeps the later value.
    PropertyList d = parse("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>");
    ASSERT_TRUE(d.isDictionary());
    EXPECT_EQ(d.dictionary()->size(), 1u);
    // The three lookups use a literal, a std::string and a u8string, and must all reach the same
    // entry.
    EXPECT_EQ(boost::any_cast<long long>(d["a"].value()), 2);
    EXPECT_EQ(boost::any_cast<long long>(d[std::string("a")].value()), 2);
    EXPECT_EQ(boost::any_cast<long long>(d[u8string("a")].value()), 2);

    // Lookups never throw.
    EXPECT_FALSE(d["missing"].isValid());
    // The byte FF cannot occur in UTF-8, so this key cannot name an entry. The lookup reports that
    // as an invalid value.
    EXPECT_FALSE(d[std::string("bad \xFF key")].isValid());
    PropertyList array = parse("<array><string>x</string></array>");
    // Indexing a non-dictionary by key gives an invalid value, but asking for the wrong container
    // throws, also on an empty PropertyList.
    EXPECT_FALSE(array["a"].isValid());
    EXPECT_THROW(array.dictionary(), boost::bad_any_cast);
    EXPECT_THROW(PropertyList().array(), boost::bad_any_cast);
    EXPECT_FALSE(PropertyList().isValid());
}

TEST(PropertyList, ValueEdges)
{
    // Empty elements are real values: data of length 0 and empty strings, not invalid results.
    // Only numbers need content, as the rejected documents show.
    PropertyList emptyData = parse("<data></data>");
    ASSERT_TRUE(emptyData.isData());
    EXPECT_EQ(emptyData.data()->length(), 0u);
    EXPECT_EQ(*boost::any_cast<std::shared_ptr<std::string>>(parse("<date/>").value()), "");
    EXPECT_EQ(*boost::any_cast<std::shared_ptr<u8string>>(parse("<string/>").value()), u8string(""));
    // Leading white space is skipped and reading stops at the first character that is not a digit,
    // so " 42abc" gives 42. Text without any leading number is refused.
    EXPECT_EQ(boost::any_cast<long long>(parse("<integer> 42abc</integer>").value()), 42);
    EXPECT_EQ(boost::any_cast<double>(parse("<real>1e3</real>").value()), 1000.0);
    // Whitespace is kept as written.
    EXPECT_EQ(boost::any_cast<std::shared_ptr<u8string>>(parse("<string> a </string>").value())->str(), " a ");
    // Text that is only white space, and carriage returns, survive a write
    // and a read, as a key and as a string.
    for (const auto& [written, text] : {std::pair<std::string, std::string>{"&#x20;", " "},
                                        {"&#9;&#10; ", "\t\n "},
                                        {"&#x20;&#x20;", "  "},
                                        {"a&#13;&#10;b&#13;", "a\r\nb\r"},
                                        {"&#13;", "\r"}}) {
        // The characters are written as references because an XML parser turns a raw carriage
        // return into a line feed. For example, "a&#13;&#10;b&#13;" must read as "a\r\nb\r".
        PropertyList read = parse(plist("<dict><key>k</key><string>" + written + "</string><key>" + written +
                                        "</key><integer>1</integer></dict>"));
        ASSERT_TRUE(read.isDictionary()) << written;
        ASSERT_EQ(read["k"].string(), text);
        const std::string once = read.toXML();
        PropertyList again = PropertyList::parse(once.data(), once.size());
        // The second output must equal the first, so the writer has to escape these characters
        // again. Written raw, the carriage returns would be lost on the next read.
        EXPECT_EQ(again.toXML(), once);
        EXPECT_EQ(again["k"].string(), text);
        EXPECT_EQ(again[u8string(text)].integer(), 1);
    }
    // An empty plist wrapper is no value, but no error either.
    EXPECT_FALSE(parse(plist("")).isValid());
}

TEST(PropertyList, RejectedDocumentsGiveNull)
{
    // Some entries fail on limits rather than on syntax: the 20-digit integer is above the long
    // long maximum of about 9.2e18, '*' is outside the base64 alphabet, and "aGVsbG8hA" has 9
    // characters, which is no multiple of 4.
    const char* bad[] = {
        "",
        "not xml at all",
        "<dict><key>a</key><integer>1</integer>",     // unclosed
        "<!-- only a comment -->",                     // no root element
        "<dict><key>a</key></dict>",                   // key without value
        "<dict><string>a</string><true/></dict>",      // value without key
        "<false>no</false>",                           // bool with content
        "<true><!-- c --></true>",
        "<integer></integer>",
        "<integer>abc</integer>",
        "<integer>99999999999999999999</integer>",
        "<real></real>",
        "<real>x</real>",
        "<data>aGV*</data>",
        "<data>aGVsbG8hA</data>",
        "<set/>",
        "<array><integer>1</integer><unknown/></array>",  // one bad value spoils the whole tree
        "<string>\xFF</string>",
        "<dict><key>\xFF</key><true/></dict>",
    };
    for (const char* xml : bad)
        EXPECT_FALSE(parse(xml).isValid()) << xml;
    // A null pointer is refused whatever the length says. In the next check the text is valid, so
    // the zero length alone decides.
    EXPECT_FALSE(PropertyList::parse(nullptr, 10).isValid());
    EXPECT_FALSE(PropertyList::parse("<true/>", 0).isValid());

    // Nesting deeper than the XML parser allows is refused, not recursed into.
    std::string deep;
    // The tags are balanced, 5000 opened and 5000 closed, so depth is the only reason to refuse
    // this text.
    for (int i = 0; i < 5000; ++i)
        deep += "<array>";
    for (int i = 0; i < 5000; ++i)
        deep += "</array>";
    EXPECT_FALSE(parse(deep).isValid());
}
