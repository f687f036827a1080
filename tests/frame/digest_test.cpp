// MD5 against the standard vectors, whole and in pieces; certificates and
// revocation lists with their hashes; RSA keys, encryption and signatures.
#include "frame/frame_test.h"

namespace {

std::string Hex(const UByte *p, size_t size) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; i++) snprintf(two, sizeof two, "%02x", p[i]), text += two;
    return text;
}

std::string Result(QKDigest *digest) {
    UByte result[16];
    for (Int i = 0; i < 16; i++) result[i] = QKDigestGet(digest, i);
    return Hex(result, 16);
}

using DigestTest = FrameTest;

TEST_F(DigestTest, StandardVectorsCloneAndReset) {
    const std::pair<std::string, const char *> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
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
    // A clone, and a copy of the record, go on independently; the result stays after a repeated
    // compute and in a clone; a reset zeroes it. Feeding a computed digest,
    // and reading beyond the result, are assertions.
    QKDigest *digest = QKDigestNew();
    EXPECT_EQ(Result(digest), std::string(32, '0'));
    QKDigestUpdate(digest, "message ", 8);
    QKDigest *copy = QKDigestClone(digest), record = *digest;  // a plain record: a copy clones
    QKDigestUpdate(digest, "digest", 6), QKDigestUpdate(copy, "digest", 6);
    QKDigestUpdate(&record, "digest", 6), QKDigestCompute(&record);
    QKDigestCompute(digest), QKDigestCompute(copy), QKDigestCompute(digest);
    QKDigest *done = QKDigestClone(digest);
    for (QKDigest *d : {digest, copy, done, &record})
        EXPECT_EQ(Result(d), "f96b697d7cb7938d525a2f31aaf161d0");
    QKDigestReset(done);
    EXPECT_EQ(Result(done), std::string(32, '0'));
    EXPECT_TRUE(QKDigestGetMemorySize(digest) == sizeof(QKDigest) && sizeof(QKDigest) == 104 &&
                QKDigestGetMemorySize(nullptr) == 0);
    EXPECT_DEATH(QKDigestGet(digest, 16), "0 <= i && i <= 15");
    EXPECT_DEATH(QKDigestUpdate(digest, "x", 1), "' failed at ");
    for (QKDigest *d : {digest, copy, done}) QKDigestDelete(d);
}

// A certificate and its revocation list, both for "CN=qk" with an Ed25519
// key, and the name hash and SHA-1 fingerprints that the TLS library's own
// tool gives for them.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIHWMIGJAhRS4hWRsI2z/ZddRaK1Br2X6A4a7jAFBgMrZXAwDTELMAkGA1UEAwwC\n"
    "cWswIBcNMjYxMTI1MDEyNDMxWhgPMjEyNjExMDEwMTI0MzFaMA0xCzAJBgNVBAMM\n"
    "AnFrMCowBQYDK2VwAyEAXUqGAzb4K6nW+Ps6HsMb44b+ESbmXwWbOj0Wh9ATY2Qw\n"
    "BQYDK2VwA0EAsgOEVxuPWP0FcXcPE7EmsKlW69A/QoHY9G0UeIv+soBNxWp8O6JT\n"
    "UI0KoF3oBP/u3LiyaIo8qa3Tb3dcf6+CCg==\n"
    "-----END CERTIFICATE-----\n";
const char kList[] =
    "-----BEGIN X509 CRL-----\n"
    "MIGCMDYwBQYDK2VwMA0xCzAJBgNVBAMMAnFrFw0yNjExMjUwMTI0MzFaGA8yMTI2\n"
    "MTEwMTAxMjQzMVowBQYDK2VwA0EADEnq3yMn96VjwJup+E7u5duT0fnh4s0wRRf3\n"
    "WaqfENPRK23dVCMevpoJR0Si+Na8wNN6Zfls+Sm3OMa3/MF2DA==\n"
    "-----END X509 CRL-----\n";

void ExpectTLSError() {
    EXPECT_EQ(QKErrorCode(), QK_ERROR_CODE(QK_ERR_CONNECTION, QK_DOMAIN_GENERAL));
    EXPECT_EQ(strncmp(QKErrorMessage(), "SSL error: ", 11), 0) << QKErrorMessage();
}

// The list's issuer is the certificate's subject. A missing file, and each
// kind of text read as the other, fail.
TEST_F(FileTest, CertificateHashAndFingerprint) {
    WriteWhole(dir / "cert.pem", kCertificate), WriteWhole(dir / "crl.pem", kList);
    X509Certificate *certificate = X509CertificateLoad((dir / "cert.pem").c_str());
    ASSERT_NE(certificate, nullptr) << QKErrorMessage();
    EXPECT_STREQ(X509CertificateHash(certificate), "2141c5a0");
    EXPECT_EQ(Hex(X509CertificateFingerprint(certificate), 20),
              "397e80e37752b9edfe6cfe1f7edc7ef317c94adf");
    X509CertificateDelete(certificate);
    X509CertificateRevocationList *list =
        X509CertificateRevocationListLoad((dir / "crl.pem").c_str());
    ASSERT_NE(list, nullptr) << QKErrorMessage();
    EXPECT_STREQ(X509CertificateRevocationListHash(list), "2141c5a0");
    EXPECT_EQ(Hex(X509CertificateRevocationListFingerprint(list), 20),
              "e105e85ee094cf8698c0baf558196d658d4e0e8a");
    X509CertificateRevocationListDelete(list);
    for (auto [list, name] :
         {std::pair(false, "none.pem"), {false, "crl.pem"}, {true, "cert.pem"}}) {
        const std::string path = dir / name;
        EXPECT_TRUE(list ? !X509CertificateRevocationListLoad(path.c_str())
                         : !X509CertificateLoad(path.c_str()));
        ExpectTLSError();
    }
}

// A 1024-bit key. Blocks of the key's size less 42 bytes, each encrypted to
// a block of the key's size, with either half; a size that is no multiple of
// a block fails. Both halves from their PEM text; kinds 0, 1 and 2 (SHA-1,
// RIPEMD-160, MD5): the pair signs, the public half checks; another text or
// another digest does not match, and is no failure. The public half has
// nothing to decrypt or sign with, and leaves nothing behind, nor a private
// text. A cut text is no key; another kind is an assertion.
TEST_F(DigestTest, KeyBlocksPemTextAndSignatures) {
    PublicEncryptionKey *key = PublicEncryptionKeyGenerate(1024);
    ByteArray a = {}, b = {};
    CharArray pair = {}, half = {}, text = {};
    EXPECT_EQ(PublicEncryptionKeySize(key), 128u);
    const UInt block = 128 - 42;
    std::string data(3 * block + 5, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 31 + 7);
    for (UInt size : {0u, 1u, block, block + 1, (UInt)data.size()}) {
        for (int usePublic : {1, 0}) {
            ArrayClear(a), ArrayClear(b);
            ASSERT_EQ(PublicEncryptBuffer(key, usePublic, data.data(), size, &a), 1);
            EXPECT_EQ(a.length, (size + block - 1) / block * 128) << "size " << size;
            ASSERT_EQ(PublicDecryptBuffer(key, usePublic, a.data, a.length, &b), 1);
            EXPECT_EQ(Text(b), data.substr(0, size));
        }
    }
    EXPECT_EQ(PublicDecryptBuffer(key, 1, a.data, a.length - 1, &b), 0);
    EXPECT_ERROR(QK_ERR_INVALID, "bad argument(s)");
    ASSERT_TRUE(PublicEncryptionKeyToBuffer(key, 1, &pair) &&
                PublicEncryptionKeyToBuffer(key, 0, &half));
    EXPECT_TRUE(strncmp(pair.data, "-----BEGIN PRIVATE KEY-----", 27) == 0 &&
                strncmp(half.data, "-----BEGIN PUBLIC KEY-----", 26) == 0);
    PublicEncryptionKey *both = PublicEncryptionKeyFromBuffer(pair.data, pair.length);
    PublicEncryptionKey *pub = PublicEncryptionKeyFromBuffer(half.data, half.length);
    ASSERT_TRUE(both && pub);
    for (int kind = 0; kind < 3; kind++) {
        ArrayClear(a);
        ASSERT_EQ(PublicSignBuffer(both, kind, data.data(), 99, &a), 1) << QKErrorMessage();
        errno = 0;
        EXPECT_EQ(PublicVerifySignature(pub, kind, data.data(), 99, a.data, a.length), 1);
        EXPECT_EQ(PublicVerifySignature(pub, kind, data.data(), 98, a.data, a.length), 0);
        EXPECT_EQ(PublicVerifySignature(pub, (kind + 1) % 3, data.data(), 99, a.data, a.length), 0);
        EXPECT_EQ(errno, 0);
    }
    ArrayClear(a), ArrayClear(b);
    ASSERT_EQ(PublicEncryptBuffer(pub, 1, data.data(), 99, &b), 1);
    EXPECT_EQ(PublicDecryptBuffer(pub, 1, b.data, b.length, &a), 0);
    ExpectTLSError();
    EXPECT_EQ(PublicSignBuffer(pub, 0, data.data(), 99, &a), 0);
    EXPECT_TRUE(!PublicEncryptionKeyToBuffer(pub, 1, &text) && text.length + a.length == 0);
    EXPECT_EQ(PublicEncryptionKeyFromBuffer(half.data, 40), nullptr);
    ExpectTLSError();
    EXPECT_DEATH(PublicSignBuffer(both, 3, data.data(), 99, &a), "FALSE");
    for (PublicEncryptionKey *k : {key, both, pub}) PublicEncryptionKeyDelete(k);
    ArrayFree(a), ArrayFree(b), ArrayFree(pair), ArrayFree(half);
}

}  // namespace
