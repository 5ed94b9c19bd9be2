// The account store. Each operation loads the store into a node tree, changes
// the tree and writes it back through a replacing writer. Entries are set with
// SetChildText and found with FindChild; their text is the scrambled bytes
// with the XML references a loaded text would hold, and reading an entry back
// joins its text, reference and character-reference children again.
#include "lib/ulm/ulmAccountStore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/ulm/ulmFileIO.h"
#include "lib/ulm/ulmFileIOInt.h"
#include "lib/ulm/ulmNode.h"
#include "lib/ulm/ulmNodeFactory.h"
#include "lib/ulm/ulmNodeType.h"
#include "lib/ulm/ulmTreeLookup.h"
#include "lib/ulm/ulmXmlLoader.h"

namespace ulm {
namespace Crypto {

using NodeLib::ElementNode;
using NodeLib::Node;
using StringLib::String;

static const char kStoreName[] = ".ulm-passwd";
static const char kRoot[] = "ulm";
static const char kAccounts[] = "AccountInfo";
static const char kCertificates[] = "CertInfo";
// The scrambling byte. It is the file format, not a key.
static const uint8 kMask = 0x01;

namespace {

// A loaded document, released with the object.
struct StoreDocument {
  Node *document = nullptr;
  StoreDocument() = default;
  StoreDocument(const StoreDocument &) = delete;
  StoreDocument &operator=(const StoreDocument &) = delete;
  ~StoreDocument() {
    if (document != nullptr) {
      document->Release();
    }
  }
};

} // namespace

// The folder of the store and the certificates, with its "/", or "".
static std::string AccountStoreFolder() {
  const char *home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return "";
  }
  std::string folder = home;
  if (folder.back() != '/') {
    folder += '/';
  }
  return folder;
}

static std::string AccountStoreScramble(const char *bytes, size_t length) {
  std::string out(bytes, length);
  for (char &c : out) {
    c = (char)((uint8)c ^ kMask);
  }
  return out;
}

// An element name that the loader reads back as it is.
static std::string AccountStoreEntryName(const char *name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char *p = name; *p != '\0'; p++) {
    uint8 c = (uint8)*p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += (char)c;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The entry's text as XML content: the bytes that markup or an XML reader
// would change become references.
static std::string AccountStoreEscape(const std::string &bytes) {
  std::string out;
  for (char ch : bytes) {
    uint8 c = (uint8)ch;
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += (char)c;
    }
  }
  return out;
}

static Bool AccountStoreEntity(const std::string &name, char &c) {
  static const struct {
    const char *name;
    char c;
  } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto &entity : kEntities) {
    if (name == entity.name) {
      c = entity.c;
      return TRUE;
    }
  }
  return FALSE;
}

// The bytes of a text set here and not yet loaded: AccountStoreEscape undone.
static std::string AccountStoreUnescape(const char *text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; i++) {
    const char *semicolon = text[i] == '&'
                                ? static_cast<const char *>(memchr(text + i, ';', length - i))
                                : nullptr;
    if (semicolon == nullptr) {
      out += text[i];
      continue;
    }
    std::string name(text + i + 1, (size_t)(semicolon - text) - i - 1);
    char c;
    if (name.size() > 1 && name[0] == '#') {
      out += (char)(uint8)strtol(name.c_str() + 1, nullptr, 10);
    } else if (AccountStoreEntity(name, c)) {
      out += c;
    } else {
      out += "&" + name + ";";
    }
    i = (size_t)(semicolon - text);
  }
  return out;
}

// The bytes of an entry: its text children joined, references read back.
static std::string AccountStoreEntryText(Node *entry) {
  const NodeLib::NodeTypes &types = NodeLib::Types();
  std::string out;
  for (Node *n = entry->AsElementNode()->GetFirstChild(); n != nullptr;
       n = n->AsElementNode()->GetNextSibling()) {
    NodeLib::NodeType *type = n->GetType();
    String value;
    n->GetValue(value);
    if (type == types.entityRefNode) {
      std::string name(value.GetChars(), (size_t)value.GetLength());
      char c;
      if (AccountStoreEntity(name, c)) {
        out += c;
      } else {
        out += "&" + name + ";";
      }
    } else if (type == types.charRefNode) {
      // The digits as written: the child holding the byte cannot hold a NUL.
      int32 code = n->AsElementNode()->IsHexReference() ? StringLib::ParseHex(value)
                                                        : StringLib::ParseInt(value);
      out += (char)(uint8)code;
    } else if (type == types.staticTextNode) {
      // Set here, written as it is: it holds our references still.
      out += AccountStoreUnescape(value.GetChars(), (size_t)value.GetLength());
    } else if (type == types.textNode || type == types.cdataNode) {
      out.append(value.GetChars(), (size_t)value.GetLength());
    }
  }
  return out;
}

// Opens the store for reading, making it (empty, 0600) when it is missing;
// -1 when it cannot be opened or is no regular file.
static int AccountStoreOpen(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// FALSE when the store cannot be opened; what reading and loading raise
// passes on.
static Bool AccountStoreLoad(StoreDocument &store) {
  std::string path = AccountStoreFolder() + kStoreName;
  int fd = AccountStoreOpen(path);
  if (fd < 0) {
    return FALSE;
  }
  std::unique_ptr<IO::PosixReader> reader(new IO::PosixReader(fd, path.c_str()));
  std::unique_ptr<XMLParseLib::Evaluator> factory(XMLParseLib::NewNodeFactory());
  std::unique_ptr<XMLParseLib::Loader> loader(XMLParseLib::NewLoader(reader.get(), factory.get()));
  try {
    store.document = loader->Load();
  } catch (Throwable *thrown) {
    Caught<> e(thrown);
    loader->Discard();
    close(fd);
    e.Rethrow();
  }
  reader->Close();
  return TRUE;
}

// The store's root: its first element, made when there is none.
static ElementNode *AccountStoreRoot(StoreDocument &store) {
  ElementNode *document = store.document->AsElementNode();
  for (Node *n = document->GetFirstChild(); n != nullptr;
       n = n->AsElementNode()->GetNextSibling()) {
    if (n->GetType() == NodeLib::Types().element) {
      return n->AsElementNode();
    }
  }
  ElementNode *root = NodeLib::NewElement(kRoot, TRUE);
  document->AppendChild(root);
  return root;
}

static ElementNode *AccountStoreSection(ElementNode *root, const char *name, Bool make) {
  Node *section = NodeLib::FindChild(root, String(StringLib::REFER, name, StringLib::Length(name)));
  if (section == nullptr && make) {
    section = root->AppendChild(NodeLib::NewElement(name, TRUE));
  }
  return section == nullptr ? nullptr : section->AsElementNode();
}

static Node *AccountStoreFind(ElementNode *section, const std::string &entryName) {
  return section == nullptr ? nullptr
                            : NodeLib::FindChild(section, String(StringLib::REFER, entryName.data(),
                                                                 (int32)entryName.size()));
}

// Sets the entry's text; an empty text leaves the tree as it is.
static void AccountStoreSetEntry(ElementNode *section, const std::string &entryName,
                                 const std::string &bytes) {
  std::string text = AccountStoreEscape(AccountStoreScramble(bytes.data(), bytes.size()));
  if (text.empty()) {
    return;
  }
  Node *entry = AccountStoreFind(section, entryName);
  if (entry != nullptr) {
    // SetChildText replaces only the first child; a loaded entry may have more.
    ElementNode *e = entry->AsElementNode();
    while (e->GetFirstChild() != e->GetLastChild()) {
      Node *last = e->RemoveChild(e->GetLastChild());
      last->Release();
    }
  }
  NodeLib::SetChildText(section, entryName.c_str(),
                        String(StringLib::REFER, text.data(), (int32)text.size()));
}

// Refuses a link or anything but a regular file at path.
static void AccountStoreCheckPlace(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw IO::NewIOException(S_ISLNK(st.st_mode) ? ELOOP : EISDIR);
  }
}

// Writes a new version of the private file at path: mode 0600, complete or
// not at all.
static void AccountStoreWriteFile(const std::string &path, const void *bytes, int32 length,
                                  Node *document) {
  AccountStoreCheckPlace(path);
  std::unique_ptr<IO::Writer> writer(IO::OpenReplacingWriter(path.c_str(), 0600));
  IO::ReplacingWriter *replacing = dynamic_cast<IO::ReplacingWriter *>(writer.get());
  if (replacing != nullptr) {
    replacing->SetMode(0600);
  }
  if (document != nullptr) {
    NodeLib::WriteNode(writer.get(), document, FALSE);
  } else {
    writer->Write(bytes, length);
  }
  writer->Close();
}

// Gives every entry of the section its text as one verbatim node with our
// references: the node writer would write a loaded text node's control bytes
// as "%xx", which no reader takes back, so an entry of a store written
// elsewhere could change on the next write.
static void AccountStoreCanonical(ElementNode *section) {
  if (section == nullptr) {
    return;
  }
  for (Node *n = section->GetFirstChild(); n != nullptr; n = n->AsElementNode()->GetNextSibling()) {
    if (n->GetType() != NodeLib::Types().element) {
      continue;
    }
    ElementNode *entry = n->AsElementNode();
    std::string text = AccountStoreEscape(AccountStoreEntryText(entry));
    while (entry->GetFirstChild() != nullptr) {
      Node *child = entry->RemoveChild(entry->GetFirstChild());
      child->Release();
    }
    if (!text.empty()) {
      entry->AppendChild(
          NodeLib::NewNamedNode(NodeLib::Types().staticTextNode,
                                String(StringLib::REFER, text.data(), (int32)text.size())));
    }
  }
}

static void AccountStoreSave(StoreDocument &store) {
  ElementNode *root = AccountStoreRoot(store);
  AccountStoreCanonical(AccountStoreSection(root, kAccounts, FALSE));
  AccountStoreCanonical(AccountStoreSection(root, kCertificates, FALSE));
  AccountStoreWriteFile(AccountStoreFolder() + kStoreName, nullptr, 0, store.document);
}

// The account name without its first character, or null when it is too short.
static const char *AccountStoreKey(const char *accountName) {
  if (accountName == nullptr || StringLib::Length(accountName) < 3) {
    return nullptr;
  }
  return accountName + 1;
}

static Bool AccountStoreCertificateNameOk(const char *name) {
  return name != nullptr && name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr &&
         strstr(name, "..") == nullptr;
}

// Loads the store and finds an entry of a section; FALSE when the store cannot
// be opened, a null entry when there is none.
static Bool AccountStoreLookUp(StoreDocument &store, const char *sectionName, const char *name,
                               ElementNode *&section, Node *&entry) {
  section = nullptr;
  entry = nullptr;
  if (!AccountStoreLoad(store)) {
    return FALSE;
  }
  section = AccountStoreSection(AccountStoreRoot(store), sectionName, FALSE);
  entry = AccountStoreFind(section, AccountStoreEntryName(name));
  return TRUE;
}

// The same for an account: FALSE also for a name too short or no entry.
static Bool AccountStoreFindAccount(StoreDocument &store, const char *accountName,
                                    ElementNode *&accounts, Node *&entry) {
  const char *key = AccountStoreKey(accountName);
  return key != nullptr && AccountStoreLookUp(store, kAccounts, key, accounts, entry) &&
         entry != nullptr;
}

void PosixAccountStore::ToString(String &out) {
  StringLib::FormatObjectName(out, this, "PosixAccountStore");
}

Bool PosixAccountStore::GetAccount(const char *accountName, const char *, String &data) {
  StoreDocument store;
  ElementNode *accounts;
  Node *entry;
  if (!AccountStoreFindAccount(store, accountName, accounts, entry)) {
    return FALSE;
  }
  std::string text = AccountStoreEntryText(entry);
  if (text.empty()) {
    return FALSE;
  }
  std::string bytes = AccountStoreScramble(text.data(), text.size());
  data.Assign(StringLib::COPY, bytes.data(), (int32)bytes.size());
  return TRUE;
}

Bool PosixAccountStore::SetAccount(const char *accountName, const char *, const String &data) {
  const char *key = AccountStoreKey(accountName);
  StoreDocument store;
  if (key == nullptr || !AccountStoreLoad(store)) {
    return FALSE;
  }
  ElementNode *accounts = AccountStoreSection(AccountStoreRoot(store), kAccounts, TRUE);
  AccountStoreSetEntry(accounts, AccountStoreEntryName(key),
                       std::string(data.GetChars(), (size_t)data.GetLength()));
  AccountStoreSave(store);
  return TRUE;
}

Bool PosixAccountStore::RemoveAccount(const char *accountName) {
  StoreDocument store;
  ElementNode *accounts;
  Node *entry;
  if (!AccountStoreFindAccount(store, accountName, accounts, entry)) {
    return FALSE;
  }
  accounts->RemoveChild(entry);
  entry->Release();
  AccountStoreSave(store);
  return TRUE;
}

Bool PosixAccountStore::SetCertificate(const char *certificateName, const uint8 *bytes,
                                       int32 length) {
  if (!AccountStoreCertificateNameOk(certificateName) || length < 0) {
    return FALSE;
  }
  std::string path = AccountStoreFolder() + certificateName;
  try {
    AccountStoreWriteFile(path, bytes, length, nullptr);
  } catch (IO::IOException *thrown) {
    Caught<IO::IOException> e(thrown);
    return FALSE;
  }
  StoreDocument store;
  if (!AccountStoreLoad(store)) {
    return FALSE;
  }
  ElementNode *certificates = AccountStoreSection(AccountStoreRoot(store), kCertificates, TRUE);
  AccountStoreSetEntry(certificates, AccountStoreEntryName(certificateName), path);
  AccountStoreSave(store);
  return TRUE;
}

Bool PosixAccountStore::GetCertificate(const char *certificateName, uint8 *&bytes, int32 &length) {
  StoreDocument store;
  ElementNode *certificates;
  Node *entry;
  if (!AccountStoreCertificateNameOk(certificateName) ||
      !AccountStoreLookUp(store, kCertificates, certificateName, certificates, entry) ||
      entry == nullptr) {
    return FALSE;
  }
  std::string text = AccountStoreEntryText(entry);
  std::string path = AccountStoreScramble(text.data(), text.size());
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return FALSE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
    close(fd);
    return FALSE;
  }
  uint8 *array = new uint8[(size_t)st.st_size];
  size_t got = 0;
  while (got < (size_t)st.st_size) {
    ssize_t n = read(fd, array + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      close(fd);
      delete[] array;
      return FALSE;
    }
    if (n == 0) {
      break; // the file became shorter
    }
    got += (size_t)n;
  }
  close(fd);
  bytes = array;
  length = (int32)got;
  return TRUE;
}

AccountStore *NewAccountStore() {
  return new PosixAccountStore();
}

} // namespace Crypto
} // namespace ulm
