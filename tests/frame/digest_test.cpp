// MD5 against the standard vectors. Certificates, revocation lists, RSA
// keys, encryption and signatures against the TLS library's command-line
// tool, which makes the certificates and checks our results on its own.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qk/digest.h"
#include "qk/frame.h"

namespace {

std::string Hex(const UByte *p, size_t size, const char *separator = "") {
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(two, sizeof two, "%02x", p[i]);
        text += (i > 0 ? separator : "") + std::string(two);
    }
    return text;
}

std::string Result(QKDigest *digest) {
    UByte result[16];
    for (Int i = 0; i < 16; i++) result[i] = QKDigestGet(digest, i);
    return Hex(result, 16);
}

// MD5 of text fed in pieces of `piece` bytes.
std::string MD5(const std::string &text, size_t piece = 1 << 30) {
    QKDigest *digest = QKDigestNew();
    for (size_t at = 0; at < text.size(); at += piece) {
        QKDigestUpdate(digest, text.data() + at, (UInt)std::min(piece, text.size() - at));
    }
    QKDigestCompute(digest);
    std::string hex = Result(digest);
    QKDigestDelete(digest);
    return hex;
}

class DigestTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { QKLibInit("digesttest"); }
};

TEST_F(DigestTest, StandardVectors) {
    EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MD5("message digest", 3), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(MD5("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    std::string digits;
    for (int i = 0; i < 8; i++) digits += "1234567890";
    EXPECT_EQ(MD5(digits, 1), "57edf4a22be3c955ac49da2e2107b67a");
    EXPECT_EQ(MD5(std::string(1000000, 'a'), 999), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST_F(DigestTest, ResetCloneAndRepeatedCompute) {
    QKDigest *digest = QKDigestNew();
    EXPECT_EQ(Result(digest), std::string(32, '0'));
    QKDigestUpdate(digest, "message ", 8);
    QKDigest *copy = QKDigestClone(digest);
    QKDigestUpdate(digest, "digest", 6);
    QKDigestUpdate(copy, "digest", 6);
    QKDigestCompute(digest);
    QKDigestCompute(copy);
    QKDigestCompute(digest);  // the result stays
    EXPECT_EQ(Result(digest), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(Result(copy), "f96b697d7cb7938d525a2f31aaf161d0");
    QKDigest *done = QKDigestClone(digest);
    EXPECT_EQ(Result(done), "f96b697d7cb7938d525a2f31aaf161d0");
    QKDigestReset(done);
    EXPECT_EQ(Result(done), std::string(32, '0'));
    QKDigestUpdate(done, "abc", 3);
    QKDigestCompute(done);
    EXPECT_EQ(Result(done), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_GE(QKDigestGetMemorySize(digest), 16u);
    EXPECT_EQ(QKDigestGetMemorySize(nullptr), 0u);
    EXPECT_DEATH(QKDigestGet(digest, 16), "0 <= i && i <= 15");
    EXPECT_DEATH(QKDigestUpdate(digest, "x", 1), "computed");
    QKDigestDelete(digest);
    QKDigestDelete(copy);
    QKDigestDelete(done);
}

// In a fresh directory, with the tool; skipped where the tool is missing.
class ToolTest : public DigestTest {
  protected:
    void SetUp() override {
        if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
        char name[] = "/tmp/qkdigestXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        QKErrorClear();
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string Path(const char *name) const { return dir_ + "/" + name; }
    // Runs a command in the directory: whether it succeeded, and its output.
    bool Tool(const std::string &command, std::string *output = nullptr) {
        FILE *pipe = popen(("cd " + dir_ + " && " + command + " 2>/dev/null").c_str(), "r");
        std::string text;
        char buffer[512];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        int status = pclose(pipe);
        if (output) *output = text;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    void Write(const char *name, const void *data, size_t size) {
        std::ofstream(Path(name), std::ios::binary)
            .write((const char *)data, (std::streamsize)size);
    }
    std::string Read(const char *name) {
        std::ostringstream text;
        text << std::ifstream(Path(name), std::ios::binary).rdbuf();
        return text.str();
    }
    static void ExpectTLSError() {
        EXPECT_EQ(QKErrorCode(), QK_ERROR_CODE(QK_ERR_CONNECTION, QK_DOMAIN_GENERAL));
        EXPECT_EQ(strncmp(QKErrorMessage(), "SSL error: ", 11), 0) << QKErrorMessage();
    }

    std::string dir_;
};

TEST_F(ToolTest, CertificateAndRevocationList) {
    ASSERT_TRUE(
        Tool("openssl req -x509 -newkey rsa:1024 -nodes -keyout key.pem -out cert.pem "
             "-subj /CN=qk-test/O=qkcommon -days 2"));
    std::string configuration =
        "[ca]\ndefault_ca=qk\n[qk]\ndatabase=index.txt\ndefault_md=sha256\n";
    Write("ca.cnf", configuration.data(), configuration.size());
    Write("index.txt", "", 0);
    ASSERT_TRUE(
        Tool("openssl ca -config ca.cnf -gencrl -crldays 1 -keyfile key.pem -cert "
             "cert.pem -out crl.pem"));
    std::string hash, fingerprint, crlFingerprint;
    ASSERT_TRUE(Tool("openssl x509 -hash -noout -in cert.pem", &hash));
    ASSERT_TRUE(Tool("openssl x509 -fingerprint -sha1 -noout -in cert.pem", &fingerprint));
    ASSERT_TRUE(Tool("openssl crl -fingerprint -sha1 -noout -in crl.pem", &crlFingerprint));
    // "SHA1 Fingerprint=AA:BB:..." as "aa:bb:...".
    for (std::string *f : {&fingerprint, &crlFingerprint}) {
        *f = f->substr(f->find('=') + 1, 59);
        for (char &c : *f) c = (char)tolower(c);
    }

    X509Certificate *certificate = X509CertificateLoad(Path("cert.pem").c_str());
    ASSERT_NE(certificate, nullptr) << QKErrorMessage();
    EXPECT_EQ(std::string(X509CertificateHash(certificate)) + "\n", hash);
    EXPECT_EQ(Hex(X509CertificateFingerprint(certificate), 20, ":"), fingerprint);
    X509CertificateDelete(certificate);
    // The list's issuer is the certificate's subject.
    X509CertificateRevocationList *list =
        X509CertificateRevocationListLoad(Path("crl.pem").c_str());
    ASSERT_NE(list, nullptr) << QKErrorMessage();
    EXPECT_EQ(std::string(X509CertificateRevocationListHash(list)) + "\n", hash);
    EXPECT_EQ(Hex(X509CertificateRevocationListFingerprint(list), 20, ":"), crlFingerprint);
    X509CertificateRevocationListDelete(list);

    EXPECT_EQ(X509CertificateLoad(Path("none.pem").c_str()), nullptr);
    ExpectTLSError();
    EXPECT_EQ(X509CertificateLoad(Path("key.pem").c_str()), nullptr);
    ExpectTLSError();
    EXPECT_EQ(X509CertificateRevocationListLoad(Path("cert.pem").c_str()), nullptr);
    ExpectTLSError();
}

class KeyTest : public ToolTest {
  protected:
    static void SetUpTestSuite() {
        QKLibInit("digesttest");
        key_ = PublicEncryptionKeyGenerate(1024);
    }
    static void TearDownTestSuite() { PublicEncryptionKeyDelete(key_); }
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_NE(key_, nullptr);
        CharArray text = {};
        for (int withPrivate : {0, 1}) {
            ArrayClear(text);
            ASSERT_EQ(PublicEncryptionKeyToBuffer(key_, withPrivate, &text), 1);
            Write(withPrivate ? "private.pem" : "public.pem", text.data, text.length);
        }
        ArrayFree(text);
    }
    void TearDown() override {
        ArrayFree(a_);
        ArrayFree(b_);
        ToolTest::TearDown();
    }

    static PublicEncryptionKey *key_;
    ByteArray a_ = {}, b_ = {};
};

PublicEncryptionKey *KeyTest::key_ = nullptr;

TEST_F(KeyTest, BlocksRoundTripAndTheToolReadsThem) {
    std::string text;
    ASSERT_TRUE(Tool("openssl pkey -pubin -in public.pem -text -noout", &text));
    EXPECT_NE(text.find("(1024 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
    EXPECT_EQ(PublicEncryptionKeySize(key_), 128u);

    const UInt block = 128 - 42;
    std::vector<UByte> data(3 * block + 5);
    for (size_t i = 0; i < data.size(); i++) data[i] = (UByte)(i * 31 + 7);
    for (UInt size : {0u, 1u, block, block + 1, (UInt)data.size()}) {
        for (int usePublic : {1, 0}) {
            ArrayClear(a_);
            ArrayClear(b_);
            ASSERT_EQ(PublicEncryptBuffer(key_, usePublic, data.data(), size, &a_), 1);
            EXPECT_EQ(a_.length, (size + block - 1) / block * 128) << "size " << size;
            ASSERT_EQ(PublicDecryptBuffer(key_, usePublic, a_.data, a_.length, &b_), 1);
            EXPECT_EQ(std::vector<UByte>(b_.data, b_.data + b_.length),
                      std::vector<UByte>(data.data(), data.data() + size));
            if (size != block) continue;
            // One block, that the tool takes back with the other half of the key.
            Write("block.bin", a_.data, a_.length);
            ASSERT_TRUE(Tool(usePublic ? "openssl pkeyutl -decrypt -inkey private.pem -pkeyopt "
                                         "rsa_padding_mode:oaep -in block.bin -out block.txt"
                                       : "openssl pkeyutl -verifyrecover -pubin -inkey "
                                         "public.pem -in block.bin -out block.txt"));
            EXPECT_EQ(Read("block.txt"), std::string((char *)data.data(), size));
        }
    }
    EXPECT_EQ(PublicDecryptBuffer(key_, 1, a_.data, a_.length - 1, &b_), 0);
    EXPECT_EQ(QKErrorCode(), QK_ERROR_CODE(QK_ERR_INVALID, QK_DOMAIN_GENERAL));
    EXPECT_STREQ(QKErrorMessage(), "bad argument(s)");
    ArrayClear(b_);
    a_.data[5] ^= 1;  // damaged: nothing is appended
    EXPECT_EQ(PublicDecryptBuffer(key_, 0, a_.data, a_.length, &b_), 0);
    ExpectTLSError();
    EXPECT_EQ(b_.length, 0u);
}

TEST_F(KeyTest, SignaturesAgreeWithTheTool) {
    const char data[] = "signed text, every byte of it";
    Write("data.txt", data, sizeof data);
    const char *names[] = {"sha1", "ripemd160", "md5"};  // kinds 0, 1, 2
    for (int kind = 0; kind < 3; kind++) {
        std::string dgst = std::string("openssl dgst -") + names[kind];
        ArrayClear(a_);
        ASSERT_EQ(PublicSignBuffer(key_, kind, data, sizeof data, &a_), 1) << QKErrorMessage();
        EXPECT_EQ(a_.length, 128u);
        Write("ours.sig", a_.data, a_.length);
        EXPECT_TRUE(Tool(dgst + " -verify public.pem -signature ours.sig data.txt")) << dgst;
        ASSERT_TRUE(Tool(dgst + " -sign private.pem -out theirs.sig data.txt"));
        std::string theirs = Read("theirs.sig");
        const UInt size = (UInt)theirs.size();
        EXPECT_EQ(PublicVerifySignature(key_, kind, data, sizeof data, theirs.data(), size), 1);
        // Another text or another digest does not match, and is no failure.
        errno = 0;
        EXPECT_EQ(PublicVerifySignature(key_, kind, data, sizeof data - 1, theirs.data(), size), 0);
        EXPECT_EQ(
            PublicVerifySignature(key_, (kind + 1) % 3, data, sizeof data, theirs.data(), size), 0);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_DEATH(PublicSignBuffer(key_, 3, data, sizeof data, &a_), "FALSE");
}

TEST_F(KeyTest, PemTextRoundTrips) {
    std::string pair = Read("private.pem"), half = Read("public.pem");
    EXPECT_EQ(pair.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(half.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    PublicEncryptionKey *both = PublicEncryptionKeyFromBuffer(pair.data(), (UInt)pair.size());
    PublicEncryptionKey *pub = PublicEncryptionKeyFromBuffer(half.data(), (UInt)half.size());
    ASSERT_NE(both, nullptr);
    ASSERT_NE(pub, nullptr);
    const char message[] = "round trip";
    ASSERT_EQ(PublicEncryptBuffer(pub, 1, message, sizeof message, &a_), 1);
    ASSERT_EQ(PublicDecryptBuffer(both, 1, a_.data, a_.length, &b_), 1);
    EXPECT_STREQ((const char *)b_.data, message);
    ArrayClear(a_);
    ASSERT_EQ(PublicSignBuffer(both, 0, message, sizeof message, &a_), 1);
    EXPECT_EQ(PublicVerifySignature(pub, 0, message, sizeof message, a_.data, a_.length), 1);
    // The public half has nothing to decrypt or sign with, nor a private text.
    ArrayClear(b_);
    EXPECT_EQ(PublicDecryptBuffer(pub, 1, a_.data, a_.length, &b_), 0);
    ExpectTLSError();
    EXPECT_EQ(PublicSignBuffer(pub, 0, message, sizeof message, &b_), 0);
    CharArray text = {};
    EXPECT_EQ(PublicEncryptionKeyToBuffer(pub, 1, &text), 0);
    EXPECT_EQ(text.length + b_.length, 0u);
    EXPECT_EQ(PublicEncryptionKeyFromBuffer(half.data(), 40), nullptr);
    ExpectTLSError();
    PublicEncryptionKeyDelete(both);
    PublicEncryptionKeyDelete(pub);
}

}  // namespace
