// MD5 against the standard vectors, whole and in pieces. Certificates,
// revocation lists, RSA keys, encryption and signatures against the TLS
// library's command-line tool, which makes the certificates and checks our
// results on its own.
#include <sys/wait.h>

#include "frame/frame_test.h"

namespace {

std::string Hex(const UByte *p, size_t size, const char *separator = "") {
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        text += (i ? separator : "") + std::string(two);
    }
    return text;
}

std::string Result(QKDigest *digest) {
    UByte result[16];
    for (Int i = 0; i < 16; i++) result[i] = QKDigestGet(digest, i);
    return Hex(result, 16);
}

using DigestTest = FrameTest;

TEST_F(DigestTest, StandardVectorsWholeAndInPieces) {
    std::string digits;
    for (int i = 0; i < 8; i++) digits += "1234567890";
    const std::pair<std::string, const char *> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {digits, "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &[text, md5] : cases) {
        for (size_t piece : {1, 3, 64, 999, 1 << 30}) {
            if (piece < 64 && text.size() > 1000) continue;
            QKDigest *digest = QKDigestNew();
            for (size_t at = 0; at < text.size(); at += piece) {
                QKDigestUpdate(digest, &text[at], (UInt)std::min(piece, text.size() - at));
            }
            QKDigestCompute(digest);
            EXPECT_EQ(Result(digest), md5) << text.substr(0, 20) << " in pieces of " << piece;
            QKDigestDelete(digest);
        }
    }
}

// A clone goes on independently; the result stays after a repeated compute
// and in a clone; a reset zeroes it. Feeding a computed digest, and reading
// beyond the result, are assertions.
TEST_F(DigestTest, ResetCloneAndRepeatedCompute) {
    QKDigest *digest = QKDigestNew();
    EXPECT_EQ(Result(digest), std::string(32, '0'));
    QKDigestUpdate(digest, "message ", 8);
    QKDigest *copy = QKDigestClone(digest);
    QKDigestUpdate(digest, "digest", 6), QKDigestUpdate(copy, "digest", 6);
    QKDigestCompute(digest), QKDigestCompute(copy), QKDigestCompute(digest);
    QKDigest *done = QKDigestClone(digest);
    for (QKDigest *d : {digest, copy, done})
        EXPECT_EQ(Result(d), "f96b697d7cb7938d525a2f31aaf161d0");
    QKDigestReset(done);
    EXPECT_EQ(Result(done), std::string(32, '0'));
    QKDigestUpdate(done, "abc", 3), QKDigestCompute(done);
    EXPECT_EQ(Result(done), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(QKDigestGetMemorySize(digest) >= 16 && QKDigestGetMemorySize(nullptr) == 0);
    EXPECT_DEATH(QKDigestGet(digest, 16), "0 <= i && i <= 15");
    EXPECT_DEATH(QKDigestUpdate(digest, "x", 1), "' failed at ");
    for (QKDigest *d : {digest, copy, done}) QKDigestDelete(d);
}

// In a fresh directory with a 1024-bit key made once, written as PEM text
// for the tool; skipped where the tool is missing.
class KeyTest : public FileTest {
  protected:
    static void SetUpTestSuite() {
        QKLibInit("frametest"), key_ = PublicEncryptionKeyGenerate(1024);
    }
    static void TearDownTestSuite() { PublicEncryptionKeyDelete(key_); }
    void SetUp() override {
        FileTest::SetUp();
        if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
        for (int withPrivate : {0, 1}) {
            CharArray text = {};
            ASSERT_EQ(PublicEncryptionKeyToBuffer(key_, withPrivate, &text), 1);
            WriteWhole(dir / (withPrivate ? "private.pem" : "public.pem"), text.data);
            ArrayFree(text);
        }
    }
    void TearDown() override { ArrayFree(a_), ArrayFree(b_); }

    // Runs a command in the directory: whether it succeeded, and its output.
    bool Tool(const std::string &command, std::string *output = nullptr) {
        FILE *pipe = popen(("cd " + dir.Path() + " && " + command + " 2>/dev/null").c_str(), "r");
        std::string text(4096, '\0');
        text.resize(fread(text.data(), 1, text.size(), pipe));
        int status = pclose(pipe);
        if (output) *output = text;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string A() const { return std::string((const char *)a_.data, a_.length); }
    static void ExpectTLSError() {
        EXPECT_EQ(QKErrorCode(), QK_ERROR_CODE(QK_ERR_CONNECTION, QK_DOMAIN_GENERAL));
        EXPECT_EQ(strncmp(QKErrorMessage(), "SSL error: ", 11), 0) << QKErrorMessage();
    }

    static PublicEncryptionKey *key_;
    ByteArray a_ = {}, b_ = {};
};

PublicEncryptionKey *KeyTest::key_ = nullptr;

// Hash and fingerprint as the tool tells them; the list's issuer is the
// certificate's subject. A missing file, a key, and a certificate read as a
// list fail.
TEST_F(KeyTest, CertificateAndRevocationList) {
    ASSERT_TRUE(Tool("openssl req -x509 -key private.pem -out cert.pem -subj /CN=qk/O=qk -days 2"));
    WriteWhole(dir / "ca.cnf",
               "[ca]\ndefault_ca=qk\n[qk]\ndatabase=index.txt\ndefault_md=sha256\n");
    WriteWhole(dir / "index.txt", "");
    ASSERT_TRUE(
        Tool("openssl ca -config ca.cnf -gencrl -crldays 1 -keyfile private.pem -cert "
             "cert.pem -out crl.pem"));
    std::string hash, fingerprint, crlFingerprint;
    ASSERT_TRUE(Tool("openssl x509 -hash -noout -in cert.pem", &hash) &&
                Tool("openssl x509 -fingerprint -sha1 -noout -in cert.pem", &fingerprint) &&
                Tool("openssl crl -fingerprint -sha1 -noout -in crl.pem", &crlFingerprint));
    // "SHA1 Fingerprint=AA:BB:..." as "aa:bb:...".
    for (std::string *f : {&fingerprint, &crlFingerprint}) {
        *f = f->substr(f->find('=') + 1, 59);
        std::transform(f->begin(), f->end(), f->begin(), ::tolower);
    }
    X509Certificate *certificate = X509CertificateLoad((dir / "cert.pem").c_str());
    ASSERT_NE(certificate, nullptr) << QKErrorMessage();
    EXPECT_EQ(X509CertificateHash(certificate) + std::string("\n"), hash);
    EXPECT_EQ(Hex(X509CertificateFingerprint(certificate), 20, ":"), fingerprint);
    X509CertificateDelete(certificate);
    X509CertificateRevocationList *list =
        X509CertificateRevocationListLoad((dir / "crl.pem").c_str());
    ASSERT_NE(list, nullptr) << QKErrorMessage();
    EXPECT_EQ(X509CertificateRevocationListHash(list) + std::string("\n"), hash);
    EXPECT_EQ(Hex(X509CertificateRevocationListFingerprint(list), 20, ":"), crlFingerprint);
    X509CertificateRevocationListDelete(list);
    const std::pair<std::function<void *(const char *)>, const char *> failures[] = {
        {X509CertificateLoad, "none.pem"},
        {X509CertificateLoad, "private.pem"},
        {X509CertificateRevocationListLoad, "cert.pem"}};
    for (const auto &[load, name] : failures) {
        EXPECT_EQ(load((dir / name).c_str()), nullptr);
        ExpectTLSError();
    }
}

// Blocks of the key's size less 42 bytes, each encrypted to a block of the
// key's size; one block the tool takes back with the other half of the key.
// A size that is no multiple of a block, and a damaged block, fail.
TEST_F(KeyTest, BlocksRoundTripAndTheToolReadsThem) {
    EXPECT_EQ(PublicEncryptionKeySize(key_), 128u);
    const UInt block = 128 - 42;
    std::string data(3 * block + 5, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 31 + 7);
    for (UInt size : {0u, 1u, block, block + 1, (UInt)data.size()}) {
        for (int usePublic : {1, 0}) {
            ArrayClear(a_), ArrayClear(b_);
            ASSERT_EQ(PublicEncryptBuffer(key_, usePublic, data.data(), size, &a_), 1);
            EXPECT_EQ(a_.length, (size + block - 1) / block * 128) << "size " << size;
            ASSERT_EQ(PublicDecryptBuffer(key_, usePublic, a_.data, a_.length, &b_), 1);
            EXPECT_EQ(std::string((char *)b_.data, b_.length), data.substr(0, size));
            if (size != block) continue;
            WriteWhole(dir / "block.bin", A());
            ASSERT_TRUE(Tool(usePublic ? "openssl pkeyutl -decrypt -inkey private.pem -pkeyopt "
                                         "rsa_padding_mode:oaep -in block.bin -out block.txt"
                                       : "openssl pkeyutl -verifyrecover -pubin -inkey "
                                         "public.pem -in block.bin -out block.txt"));
            EXPECT_EQ(ReadWhole(dir / "block.txt"), data.substr(0, size));
        }
    }
    EXPECT_EQ(PublicDecryptBuffer(key_, 1, a_.data, a_.length - 1, &b_), 0);
    EXPECT_ERROR(QK_ERR_INVALID, "bad argument(s)");
    ArrayClear(b_);
    a_.data[5] ^= 1;
    EXPECT_TRUE(!PublicDecryptBuffer(key_, 0, a_.data, a_.length, &b_) && b_.length == 0);
    ExpectTLSError();
}

// Kinds 0, 1 and 2 (SHA-1, RIPEMD-160, MD5): the tool checks our signatures,
// we check the tool's; another text or another digest does not match, and
// is no failure. Another kind is an assertion.
TEST_F(KeyTest, SignaturesAgreeWithTheTool) {
    const char data[] = "signed text, every byte of it";
    WriteWhole(dir / "data.txt", std::string(data, sizeof data));
    const char *names[] = {"sha1", "ripemd160", "md5"};
    for (int kind = 0; kind < 3; kind++) {
        std::string dgst = std::string("openssl dgst -") + names[kind];
        ArrayClear(a_);
        ASSERT_EQ(PublicSignBuffer(key_, kind, data, sizeof data, &a_), 1) << QKErrorMessage();
        EXPECT_EQ(a_.length, 128u);
        WriteWhole(dir / "ours.sig", A());
        EXPECT_TRUE(Tool(dgst + " -verify public.pem -signature ours.sig data.txt")) << dgst;
        ASSERT_TRUE(Tool(dgst + " -sign private.pem -out theirs.sig data.txt"));
        std::string theirs = ReadWhole(dir / "theirs.sig");
        const UInt size = (UInt)theirs.size();
        errno = 0;
        EXPECT_EQ(PublicVerifySignature(key_, kind, data, sizeof data, theirs.data(), size), 1);
        EXPECT_EQ(PublicVerifySignature(key_, kind, data, sizeof data - 1, theirs.data(), size), 0);
        EXPECT_EQ(
            PublicVerifySignature(key_, (kind + 1) % 3, data, sizeof data, theirs.data(), size), 0);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_DEATH(PublicSignBuffer(key_, 3, data, sizeof data, &a_), "FALSE");
}

// Both halves from their PEM text; the public half has nothing to decrypt
// or sign with, nor a private text. A cut text is no key.
TEST_F(KeyTest, PemTextRoundTrips) {
    std::string pair = ReadWhole(dir / "private.pem"), half = ReadWhole(dir / "public.pem");
    EXPECT_TRUE(pair.rfind("-----BEGIN PRIVATE KEY-----", 0) == 0 &&
                half.rfind("-----BEGIN PUBLIC KEY-----", 0) == 0);
    PublicEncryptionKey *both = PublicEncryptionKeyFromBuffer(pair.data(), (UInt)pair.size());
    PublicEncryptionKey *pub = PublicEncryptionKeyFromBuffer(half.data(), (UInt)half.size());
    ASSERT_TRUE(both && pub);
    const char message[] = "round trip";
    ASSERT_EQ(PublicEncryptBuffer(pub, 1, message, sizeof message, &a_), 1);
    ASSERT_EQ(PublicDecryptBuffer(both, 1, a_.data, a_.length, &b_), 1);
    EXPECT_STREQ((const char *)b_.data, message);
    ArrayClear(a_), ArrayClear(b_);
    ASSERT_EQ(PublicSignBuffer(both, 0, message, sizeof message, &a_), 1);
    EXPECT_EQ(PublicVerifySignature(pub, 0, message, sizeof message, a_.data, a_.length), 1);
    EXPECT_EQ(PublicDecryptBuffer(pub, 1, a_.data, a_.length, &b_), 0);
    ExpectTLSError();
    EXPECT_EQ(PublicSignBuffer(pub, 0, message, sizeof message, &b_), 0);
    CharArray text = {};
    EXPECT_TRUE(!PublicEncryptionKeyToBuffer(pub, 1, &text) && text.length + b_.length == 0);
    EXPECT_EQ(PublicEncryptionKeyFromBuffer(half.data(), 40), nullptr);
    ExpectTLSError();
    PublicEncryptionKeyDelete(both), PublicEncryptionKeyDelete(pub);
}

}  // namespace
