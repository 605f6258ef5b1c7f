/*
 * Checks the tree of files and folders to install, the similar tree of archive entries, and the
 * texts for rights and owners. Both trees create and find nodes through path calls such as
 * getOrCreatePath and findPath. applyArchiveEntry joins them by copying source, size and, on
 * request, permission bits from an archive node to an install node. Values left unset on an
 * install node are worked out from its parent when asked for, so the tests set values on folders
 * and read them further down.
 */
#include "install/ANode.h"
#include "install/InstallException.h"
#include "install/LNodes.h"
#include "install/Permissions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace bw::bm::install;
using l_nodes::Directory;
using l_nodes::File;
using l_nodes::LNode;

namespace {

using bw::test::failureOf;

// Gives null when the node is of another kind, so the result also depends on the tree having
// created a Directory.
std::shared_ptr<Directory> dir(const LNode::Ptr& node) { return std::dynamic_pointer_cast<Directory>(node); }
std::shared_ptr<File> file(const LNode::Ptr& node) { return std::dynamic_pointer_cast<File>(node); }

}  // namespace

// Files and folders inherit by different routes. A subfolder takes its parent's owner, while a
// file takes the parent's fileOwner and fileRights. So f1 below a User folder is still owned by
// Root, since top sets no fileOwner, and has rights 0600 from top's fileRights. A value set on the
// node itself wins, as 0640 does for f2.
TEST(LNodes, OwnersAndRightsInheritAsPlanned) {
    auto root = l_nodes::makeComponentRoot();
    auto top = dir(root->getOrCreateChild("/opt/app", data::kDirectoryNode));
    top->setOwner(Owner::User);
    top->setFileRights(0600);
    auto sub = dir(top->getOrCreatePath("sub", data::kDirectoryNode));
    auto inSub = file(sub->getOrCreatePath("f1", data::kFileNode));
    auto own = file(sub->getOrCreatePath("f2", data::kFileNode));
    own->setRights(0640);
    // Creates both folders but returns the inner one, so the settings that follow apply to "deep"
    // and not to "other".
    auto other = dir(top->getOrCreatePath("other/deep", data::kDirectoryNode));
    other->setRights(0700);
    other->setFileOwner(Owner::User);
    auto deepFile = file(other->getOrCreatePath("f3", data::kFileNode));
    auto lone = std::make_shared<File>("lone");

    const struct {
        const char* label;
        LNode::Ptr node;
        Owner owner, fileOwner;
        Rights rights, fileRights;
    } cases[] = {
        {"component root", root, Owner::Root, Owner::Root, 0755, 0644},
        {"top", top, Owner::User, Owner::Root, 0755, 0600},
        {"sub folder takes Owner and Rights", sub, Owner::User, Owner::Root, 0755, 0600},
        {"file below a plain sub folder", inSub, Owner::Root, Owner::Root, 0600, 0600},
        {"file with own Rights", own, Owner::Root, Owner::Root, 0640, 0640},
        {"folder with own Rights", other, Owner::User, Owner::User, 0700, 0600},
        {"file below it", deepFile, Owner::User, Owner::User, 0600, 0600},
        {"file without parent", lone, Owner::Root, Owner::Root, 0644, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.node->owner(), c.owner);
        EXPECT_EQ(c.node->fileOwner(), c.fileOwner);
        EXPECT_EQ(c.node->rights(), c.rights);
        EXPECT_EQ(c.node->fileRights(), c.fileRights);
    }
    // The folder made on the way keeps the default 0755; the 0700 set on its child does not travel
    // upwards.
    EXPECT_EQ(other->parent()->name(), "other");
    EXPECT_EQ(dir(other->parent())->rights(), 0755u);
}

// The text is read as octal up to a space or tab, whatever follows that, and only the low nine
// bits are kept. So "7777" gives 0777 and "4755" gives 0755. Leading blanks are skipped, but signs
// and prefixes are refused.
TEST(Permissions, RightsTexts) {
    const struct {
        const char* text;
        Rights value;
    } good[] = {
        {"0755", 0755}, {"755", 0755},  {"755 ", 0755}, {"755\tignored", 0755}, {"755 x", 0755},
        {"", 0},        {" 644", 0644}, {"0", 0},       {"7777", 0777},         {"4755", 0755},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseRights(c.text), c.value);
    }
    // "40000000755" is 2^32 + 0755 in octal, so a parser that wrapped at 32 bits would wrongly
    // accept it as 0755. The last text needs its explicit length, or it would end at the NUL and
    // be read as "75".
    const std::string bad[] = {"8",
                               "79",
                               "75x",
                               "-1",
                               "+7",
                               " -0",
                               "0x1ff",
                               "755\n",
                               "99999",
                               "7777777777777777777777777",
                               "40000000755",
                               std::string("75\0"
                                           "5",
                                           4)};
    for (const auto& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::string message = "Manifest parse error: incorrect Rights attribute: " + text;
        EXPECT_EQ(failureOf([&] { parseRights(text); }), message.c_str());  // what() ends at a NUL
    }
    EXPECT_EQ(rightsToString(0755), "755");
    EXPECT_EQ(rightsToString(0), "0");
    EXPECT_EQ(rightsToString(0644), "644");
}

// Only the exact spellings are accepted; another case or a leading space is an error that quotes
// the text.
TEST(Permissions, OwnerTexts) {
    EXPECT_EQ(parseOwner("Root"), Owner::Root);
    EXPECT_EQ(parseOwner("User"), Owner::User);
    for (const char* text : {"root", "user", "USER", "", " User", "Administrators"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf([&] { parseOwner(text); }),
                  std::string("Manifest parse error: incorrect Owner attribute: ") + text);
    }
    EXPECT_EQ(ownerToString(Owner::User), "User");
    EXPECT_EQ(ownerToString(Owner::Root), "Root");
    // A value outside the enumeration is printed as Root and does not fail.
    EXPECT_EQ(ownerToString(static_cast<Owner>(7)), "Root");
}

// In printed names "&" is the escape character: "&" becomes "&&" and a quote becomes "&" plus the
// quote, so d&"x is printed as d&&&"x. Each level of depth adds four spaces.
TEST(LNodes, PrintWritesOneLinePerNode) {
    auto top = std::make_shared<Directory>("d&\"x");
    top->setRights(0750);
    auto a = file(top->getOrCreateChild("a.txt", data::kFileNode));
    a->setSource("pkg\\a.txt");
    a->setHash(FSHash(FSHash::Kind::Sha256, std::string("00ff")));
    auto b = file(top->getOrCreateChild("b", data::kFileNode));
    b->setOwner(Owner::User);
    b->setSource("b");
    // A hash made without a text still counts as set, so this file prints with nothing after the
    // equals sign.
    b->setHash(FSHash::fromText(std::nullopt));

    std::ostringstream out;
    top->print(out, 0);
    EXPECT_EQ(out.str(),
              "[D]:\"d&&&\"x\" | Root:750\n"
              "    [F]:\"a.txt\" | Root:644 (\"pkg\\a.txt\") Hash (sha256) = 00ff\n"
              "    [F]:\"b\" | User:644 (\"b\") Hash (sha256) = \n");

    // This file gets no hash at all, which makes printing the whole folder fail. Each file needs
    // its hash set before its tree is printed.
    auto c = file(top->getOrCreateChild("c", data::kFileNode));
    std::ostringstream again;
    EXPECT_EQ(failureOf([&] { top->print(again, 2); }), "No hash for this file.");
    EXPECT_EQ(failureOf([&] { c->hash(); }), "No hash for this file.");
}

// Both separators, trailing separators and "." elements are evened out, so every spelling in the
// loop reaches the one node b, whether the call creates, searches or walks.
TEST(TreeNodes, PathsResolveToTheSameNodes) {
    auto root = std::make_shared<Directory>("");
    auto first = root->getOrCreateChild("x", data::kFileNode);
    EXPECT_EQ(root->getOrCreateChild("x", data::kDirectoryNode), first);  // reused whatever its kind
    EXPECT_EQ(root->findChild("X"), nullptr);

    auto b = root->getOrCreatePath("a/b", data::kDirectoryNode);
    for (const char* path : {"a/b/", "a\\b", "a\\b\\", "./a/b", "a/./b", "a/b/."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(root->getOrCreatePath(path, data::kDirectoryNode), b);
        EXPECT_EQ(root->findPath(path), b);
        EXPECT_EQ(root->resolveStems(path), b);
    }
    // Just "x" and "a": none of the spellings above added a node.
    EXPECT_EQ(root->children().size(), 2u);
    EXPECT_EQ(b->resolveStems(""), b);
    // A leading separator starts the walk at the root of the tree, although the call is made on b.
    EXPECT_EQ(b->resolveStems("/a"), root->findChild("a"));
    EXPECT_EQ(b->root(), root);
    EXPECT_EQ(root->findPath("a/missing"), nullptr);
    // "x" is a file, so searching below it finds nothing and is no error, whereas creating below a
    // file fails.
    EXPECT_EQ(root->findPath("x/below"), nullptr);

    auto f = b->getOrCreatePath("c/f.txt", data::kFileNode);
    EXPECT_FALSE(f->isDirectory());
    EXPECT_EQ(f->fullPath(), "a/b/c/f.txt");
    EXPECT_EQ(f->fullPath('\\'), "a\\b\\c\\f.txt");

    auto component = l_nodes::makeComponentRoot();
    EXPECT_TRUE(component->isComponentRoot());
    EXPECT_EQ(component->name(), "");
    auto top = component->getOrCreateChild("/opt/app", data::kDirectoryNode);
    EXPECT_FALSE(top->isComponentRoot());
    EXPECT_EQ(top->getOrCreatePath("lib/x.so", data::kFileNode)->fullPath(), "/opt/app/lib/x.so");
    // The name already ends in a separator, and the full path does not add a second one. Kind 0
    // asks for a file.
    EXPECT_EQ(component->getOrCreateChild("/srv/", data::kDirectoryNode)->getOrCreatePath("y", 0)->fullPath(),
              "/srv/y");
}

TEST(TreeNodes, TreeErrors) {
    auto root = std::make_shared<Directory>("");
    root->getOrCreatePath("a/f", data::kFileNode);
    // The calls are wrapped in lambdas so that they run inside failureOf in the loop and not while
    // the table is built.
    const struct {
        const char* label;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"empty element", [&] { root->getOrCreatePath("a//b", 1); }, "Malformed path: \"a//b\""},
        {"empty element in a walk", [&] { root->resolveStems("x\\\\y"); }, "Malformed path: \"x\\\\y\""},
        {"no element", [&] { root->getOrCreatePath("./", 1); }, "Malformed path: \"./\""},
        {"stem over a file", [&] { root->getOrCreatePath("a/f/g", 0); },
         "FSNode kind mismatch: stem node requested, but a leaf node \"f\" already exists"},
        {"stem over a file, one level", [&] { root->findChild("a")->getOrCreateStem("f"); },
         "FSNode kind mismatch: stem node requested, but a leaf node \"f\" already exists"},
        {"unknown kind", [&] { l_nodes::makeNode("k", 2); }, "Logic error: unknown LNode kind"},
        {"second parent", [&] { root->findPath("a/f")->setParent(root); }, "FSNode already has a parent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(failureOf(c.call), c.message);
    }
    // The refused path "a//b" left nothing behind: "a" still holds only "f".
    EXPECT_EQ(root->findPath("a")->children().size(), 1u);

    auto orphan = std::make_shared<File>("o");
    {
        // This local pointer is the only owner, so the folder dies with the block. The child's
        // link to its parent must not keep it alive.
        auto gone = std::make_shared<Directory>("gone");
        orphan->setParent(gone);
    }
    EXPECT_NO_THROW(orphan->setParent(root));  // a parent that no longer lives does not count
    EXPECT_TRUE(dynamic_cast<File*>(l_nodes::makeNode("f", 0).get()));
    EXPECT_TRUE(dynamic_cast<Directory*>(l_nodes::makeNode("d", 1).get()));
}

// The second argument of applyArchiveEntry decides whether the permission bits are taken over.
// With false, ownRights stays unset and the rights are still inherited; with true, the entry's
// bits become the node's own rights.
TEST(LNodes, ArchiveEntriesAndVisitors) {
    auto archiveRoot = data::ANode::makeNode("", data::kDirectoryNode);
    auto entry = archiveRoot->getOrCreatePath("pkg/bin/tool", data::kFileNode);
    entry->setSize(42);
    entry->setPermissions(0750);
    entry->setEntryName("pkg/bin/tool");
    auto folder = archiveRoot->findPath("pkg/bin");
    folder->setPermissions(0700);

    auto target = std::make_shared<Directory>("/opt/app");
    auto plain = file(target->getOrCreateChild("plain", data::kFileNode));
    plain->applyArchiveEntry(*entry, false);
    // The source is the node's full path written with backslashes, while entryName keeps the
    // archive's own spelling, "pkg/bin/tool".
    EXPECT_EQ(plain->source(), "pkg\\bin\\tool");
    EXPECT_EQ(plain->entryName(), "pkg/bin/tool");
    EXPECT_EQ(plain->size(), 42u);
    EXPECT_EQ(plain->ownRights(), std::nullopt);
    auto withBits = file(target->getOrCreateChild("bits", data::kFileNode));
    withBits->applyArchiveEntry(*entry, true);
    EXPECT_EQ(withBits->rights(), 0750u);
    auto d = dir(target->getOrCreateChild("bin", data::kDirectoryNode));
    d->applyArchiveEntry(*folder, false);
    EXPECT_EQ(d->ownRights(), std::nullopt);
    d->applyArchiveEntry(*folder, true);
    EXPECT_EQ(d->rights(), 0700u);
    auto implied = dir(target->getOrCreateChild("pkg", data::kDirectoryNode));
    // "pkg" was created only as a step towards the tool and never got permissions. The 0 is taken
    // as a real value and replaces the folder default of 0755.
    implied->applyArchiveEntry(*archiveRoot->findChild("pkg"), true);  // not made on Unix: bits 0
    EXPECT_EQ(implied->rights(), 0u);

    // accept calls just the method for the node's own kind. Going down to the children is left to
    // the visitor, which meets them here in the order they were created.
    struct Counter : l_nodes::ILNodeVisitor {
        std::string seen;
        void visitFile(File& f) override { seen += "F:" + f.name() + " "; }
        void visitDirectory(Directory& dd) override {
            seen += "D:" + dd.name() + " ";
            for (const auto& child : dd.children()) child->accept(*this);
        }
    } visitor;
    target->accept(visitor);
    EXPECT_EQ(visitor.seen, "D:/opt/app F:plain F:bits D:bin D:pkg ");
}
