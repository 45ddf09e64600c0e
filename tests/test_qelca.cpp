#include "qel/ssl_utils.h"

#include "testutil.h"
#include "tls_testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

using testutil::runProcess;
using testutil::TempDir;

namespace {

std::string qelca() { return testutil::binPath("qelca"); }

} // namespace

// One CA made with the tool, shared by the suite.
class Qelca : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // Without DIR the file goes into the current directory.
        init = new testutil::ProcessResult(runProcess({qelca(), "init"}, dir->path()));
    }
    static void TearDownTestSuite() {
        delete init;
        delete dir;
    }
    static std::string caFile() { return dir->file(KESTROVA_CA_FILE); }

    static inline TempDir *dir;
    static inline testutil::ProcessResult *init;
};

TEST_F(Qelca, InitWritesCertificateThenEncryptedKey) {
    ASSERT_EQ(init->exitCode, 0) << init->err;
    EXPECT_EQ(tlstest::pemBlocks(caFile()),
              (std::vector<std::string>{"-----BEGIN CERTIFICATE-----",
                                        "-----BEGIN ENCRYPTED PRIVATE KEY-----"}));
    struct stat st {};
    ASSERT_EQ(stat(caFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto cert = tlstest::readCert(caFile());
    ASSERT_TRUE(cert);
    // The key opens only with the shared pass phrase, and belongs to the certificate.
    EXPECT_EQ(tlstest::readKey(caFile(), "wrong pass phrase"), nullptr);
    ERR_clear_error();
    auto key = tlstest::readKey(caFile(), kestrova_ca_pass_phrase);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(strlen(kestrova_ca_pass_phrase), 41u);
}

TEST_F(Qelca, CaCertificateIsASelfSignedCa) {
    auto cert = tlstest::readCert(caFile());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())),
              0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(X509_check_ca(cert.get()), 1);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
    EXPECT_EQ(tlstest::validitySeconds(cert.get()), 3650L * 86400);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
}

TEST_F(Qelca, InitRefusesToOverwrite) {
    std::string before = testutil::readFile(caFile());
    auto again = runProcess({qelca(), "init", dir->path()});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("already exists, not overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(testutil::readFile(caFile()), before);

    auto missing = runProcess({qelca(), "init", dir->file("no/such/dir")});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.err.find("cannot create"), std::string::npos) << missing.err;
}

TEST_F(Qelca, ShowPrintsTheCaCertificate) {
    auto r = runProcess({qelca(), "show"}, dir->path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string name = "C = US, ST = " KESTROVA_CERT_STATE ", L = " KESTROVA_CERT_LOCALITY
                             ", O = " KESTROVA_CERT_ORGANIZATION ", OU = Kestrova, CN = Kestrova CA";
    EXPECT_NE(r.out.find("Subject: " + name + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Issuer: " + name + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Not before: "), std::string::npos);
    EXPECT_NE(r.out.find("Not after: "), std::string::npos);
    EXPECT_NE(r.out.find("Public key: RSA 2048 bits\n"), std::string::npos);
    EXPECT_NE(r.out.find("Signature: sha256WithRSAEncryption\n"), std::string::npos);
    EXPECT_NE(r.out.find("X509v3 Basic Constraints (critical): CA:TRUE\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("X509v3 Key Usage (critical): Certificate Sign, CRL Sign\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("X509v3 Subject Key Identifier: "), std::string::npos);
}

TEST_F(Qelca, ShowPrintsAnEnrolledCertificate) {
    // An enrolled key file holds the key first; show skips to the certificate.
    TempDir host;
    testutil::writeFile(host.file(KESTROVA_CA_FILE), testutil::readFile(caFile()));
    ASSERT_EQ(set_ssl_home_dir(host.path().c_str()), 1);
    int rc = init_ssl_stuff("host.example.org", "prog.pem", "prog.csr");
    set_ssl_home_dir(nullptr);
    ASSERT_EQ(rc, 1);

    auto r = runProcess({qelca(), "show", host.file("prog.pem")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Subject: C = US"), std::string::npos);
    EXPECT_NE(r.out.find("CN = host.example.org\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Issuer: C = US"), std::string::npos);
    EXPECT_NE(r.out.find("CN = Kestrova CA\n"), std::string::npos);
    EXPECT_NE(r.out.find("Serial: 01\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("X509v3 Basic Constraints: CA:FALSE\n"), std::string::npos);
    EXPECT_NE(r.out.find("Netscape Comment: \"Kestrova Generated Certificate\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("X509v3 Subject Alternative Name: DNS:host.example.org\n"),
              std::string::npos);
}

TEST(QelcaCommandLine, HelpUsageAndBadInput) {
    auto help = runProcess({qelca(), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: qelca init [DIR]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("qelca show [FILE]"), std::string::npos);

    EXPECT_EQ(runProcess({qelca()}).exitCode, 2);
    auto unknown = runProcess({qelca(), "frobnicate"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unknown command frobnicate"), std::string::npos);
    EXPECT_EQ(runProcess({qelca(), "init", "a", "b"}).exitCode, 2);

    TempDir dir;
    auto noFile = runProcess({qelca(), "show"}, dir.path());
    EXPECT_EQ(noFile.exitCode, 1);
    EXPECT_NE(noFile.err.find("cannot open kestrova.pem"), std::string::npos) << noFile.err;
    dir.write("junk.pem", "not a certificate\n");
    auto junk = runProcess({qelca(), "show", dir.file("junk.pem")});
    EXPECT_EQ(junk.exitCode, 1);
    EXPECT_NE(junk.err.find("no certificate in"), std::string::npos);
}
