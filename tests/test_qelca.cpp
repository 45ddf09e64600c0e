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

std::string qelca() {
    return testutil::binPath("qelca");
}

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
              (std::vector<std::string>{"-----BEGIN CERTIFICATE-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----"}));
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
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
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
}

namespace {

mode_t modeOf(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

bool isDirectory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs f with the umask the tool inherits set to mask.
template <typename F>
auto withUmask(mode_t mask, F f) {
    const mode_t saved = umask(mask);
    auto result = f();
    umask(saved);
    return result;
}

} // namespace

TEST(QelcaInit, MakesMissingDirectoriesAsMkdirP) {
    TempDir top;
    const std::string caDir = top.file("etc/kestrova/ca");
    auto r = withUmask(022, [&] { return runProcess({qelca(), "init", caDir}); });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "qelca: created " + caDir + "/" KESTROVA_CA_FILE "\n");
    EXPECT_EQ(tlstest::pemBlocks(caDir + "/" KESTROVA_CA_FILE),
              (std::vector<std::string>{"-----BEGIN CERTIFICATE-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----"}));
    // The CA's own directory is private; the parents are as the umask says.
    EXPECT_EQ(modeOf(caDir), 0700u);
    EXPECT_EQ(modeOf(top.file("etc")), 0755u);
    EXPECT_EQ(modeOf(top.file("etc/kestrova")), 0755u);

    // A umask that takes the owner's bits takes neither the CA directory's
    // nor the parents' way in; a trailing slash names the same directory.
    const std::string tight = top.file("tight/ca") + "/";
    r = withUmask(0227, [&] { return runProcess({qelca(), "init", tight}); });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(modeOf(top.file("tight")), 0750u);
    EXPECT_EQ(modeOf(top.file("tight/ca")), 0700u);
    EXPECT_EQ(modeOf(top.file("tight/ca/" KESTROVA_CA_FILE)), 0600u);
}

TEST(QelcaInit, ExistingDirectoriesAndCasAreLeftAlone) {
    TempDir top;
    const std::string shared = top.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
    auto r = runProcess({qelca(), "init", shared});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(modeOf(shared), 0755u); // not made here: its mode is not ours to change
    const std::string ca = testutil::readFile(shared + "/" KESTROVA_CA_FILE);

    auto again = runProcess({qelca(), "init", shared + "//"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already exists, not overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(testutil::readFile(shared + "/" KESTROVA_CA_FILE), ca);

    // A file where a directory should be is an error, and stays a file.
    top.write("plain", "data\n");
    auto underFile = runProcess({qelca(), "init", top.file("plain/sub")});
    EXPECT_EQ(underFile.exitCode, 1);
    EXPECT_NE(underFile.err.find("qelca: " + top.file("plain") + " is not a directory"), std::string::npos)
        << underFile.err;
    EXPECT_EQ(testutil::readFile(top.file("plain")), "data\n");
    auto onFile = runProcess({qelca(), "init", top.file("plain")});
    EXPECT_EQ(onFile.exitCode, 1);
    EXPECT_FALSE(isDirectory(top.file("plain")));

    auto empty = runProcess({qelca(), "init", ""});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_NE(empty.err.find("empty directory name"), std::string::npos) << empty.err;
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
    EXPECT_NE(r.out.find("X509v3 Basic Constraints (critical): CA:TRUE\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("X509v3 Key Usage (critical): Certificate Sign, CRL Sign\n"), std::string::npos);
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
    EXPECT_NE(r.out.find("Netscape Comment: \"Kestrova Generated Certificate\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("X509v3 Subject Alternative Name: DNS:host.example.org\n"), std::string::npos);
}

TEST(QelcaCommandLine, HelpUsageAndBadInput) {
    auto help = runProcess({qelca(), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: qelca init [DIR]"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("qelca show [FILE]"), std::string::npos);
    // The usage ends its last line, so that nothing printed after it joins it.
    ASSERT_FALSE(help.out.empty());
    EXPECT_EQ(help.out.back(), '\n');

    auto bare = runProcess({qelca()});
    EXPECT_EQ(bare.exitCode, 2);
    EXPECT_EQ(bare.err, help.out);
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
