#include "qel/ssl_utils.h"

#include "testutil.h"
#include "tls_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

using testutil::TempDir;
using tlstest::CwdGuard;

namespace {

struct CtxDeleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;
struct SslDeleter {
    void operator()(SSL *s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

void makeCa(const std::string &dir) {
    auto r = testutil::runProcess({testutil::binPath("qelca"), "init", dir});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

void copyFile(const std::string &from, const std::string &to) {
    testutil::writeFile(to, testutil::readFile(from));
}

struct FileState {
    std::string content;
    timespec mtime;
};

FileState fileState(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {testutil::readFile(path), st.st_mtim};
}

bool sameTime(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::vector<std::string> dirEntries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Enrols a program in dir (which must hold a CA file) and returns its context.
CtxPtr enrolIn(const std::string &dir, const std::string &fqdn, const char *certfile, const char *csrfile, int *rc) {
    CwdGuard cwd(dir);
    *rc = init_ssl_stuff(fqdn.c_str(), certfile, csrfile);
    if (*rc != 1 || !ctx)
        return nullptr;
    SSL_CTX_up_ref(ctx);
    return CtxPtr(ctx);
}

// A session record around one end of a connection, as the session layer keeps it.
qelSession sessionFor(SSL *ssl) {
    qelSession s;
    memset(&s, 0, sizeof s);
    s.ssl = ssl;
    return s;
}

// Two ends of a stream connection with a TLS object each; the client's
// handshake runs on its own thread.
struct Pair {
    int fds[2] = {-1, -1};
    SslPtr server, client;
    int serverRc = 0, clientRc = 0;

    Pair(SSL_CTX *serverCtx, SSL_CTX *clientCtx) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        server.reset(SSL_new(serverCtx));
        client.reset(SSL_new(clientCtx));
    }
    // The two ends of a TCP connection to a loopback listener.
    Pair(int listenFd, SSL_CTX *serverCtx, SSL_CTX *clientCtx) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fds[1] < 0 || getsockname(listenFd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
            connect(fds[1], reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            (fds[0] = accept(listenFd, nullptr, nullptr)) < 0)
            throw std::runtime_error("loopback connection");
        server.reset(SSL_new(serverCtx));
        client.reset(SSL_new(clientCtx));
    }
    ~Pair() {
        close(fds[0]);
        close(fds[1]);
    }
    void handshake(int timeoutSeconds = 10) {
        std::thread t([&] {
            clientRc = ssl_connect_timeout(client.get(), fds[1], timeoutSeconds);
            if (clientRc != 1) // let the server see the end at once
                shutdown(fds[1], SHUT_RDWR);
        });
        serverRc = ssl_accept_timeout(server.get(), fds[0], timeoutSeconds);
        if (serverRc != 1)
            shutdown(fds[0], SHUT_RDWR);
        t.join();
    }
};

} // namespace

// One CA per suite and up to three enrolled programs: A and B trust the
// suite's CA, F was enrolled with a foreign one. Each is made on first use,
// since key generation is the slow part and CTest runs every test in a
// process of its own.
class SslUtils : public ::testing::Test {
protected:
    struct Host {
        TempDir dir;
        SSL_CTX *ctx = nullptr;
        int rc = 0;
        std::string file(const std::string &name) const { return dir.file(name); }
        std::string path() const { return dir.path(); }
    };

    static void SetUpTestSuite() {
        char buf[512];
        ASSERT_EQ(get_fqdn(buf, sizeof buf), 1);
        fqdn = new std::string(buf);
    }
    static void TearDownTestSuite() {
        for (Host *h : {hostA_, hostB_, hostF_}) {
            if (h)
                SSL_CTX_free(h->ctx);
            delete h;
        }
        delete caDir_;
        delete foreignCaDir_;
        delete fqdn;
        hostA_ = hostB_ = hostF_ = nullptr;
        caDir_ = foreignCaDir_ = nullptr;
        set_ssl_home_dir(nullptr);
    }
    void TearDown() override {
        set_ssl_home_dir(nullptr);
        ssl_keep_session_file(nullptr);
    }

    static std::string caFile() { return caDirectory(caDir_)->file(KESTROVA_CA_FILE); }
    static TempDir *caDirectory(TempDir *&dir) {
        if (!dir) {
            dir = new TempDir;
            makeCa(dir->path());
        }
        return dir;
    }
    static Host *host(Host *&h, TempDir *&ca, const char *certfile, const char *csrfile) {
        if (!h) {
            h = new Host;
            copyFile(caDirectory(ca)->file(KESTROVA_CA_FILE), h->file(KESTROVA_CA_FILE));
            h->ctx = enrolIn(h->path(), *fqdn, certfile, csrfile, &h->rc).release();
        }
        return h;
    }
    static Host *hostA() { return host(hostA_, caDir_, "a.pem", "a.csr"); }
    static Host *hostB() { return host(hostB_, caDir_, "b.pem", "b.csr"); }
    static Host *hostF() { return host(hostF_, foreignCaDir_, "f.pem", "f.csr"); }

    static inline std::string *fqdn;
    static inline TempDir *caDir_, *foreignCaDir_;
    static inline Host *hostA_, *hostB_, *hostF_;
};

TEST_F(SslUtils, FirstStartWritesKeyThenCertificateAndARequest) {
    ASSERT_EQ(hostA()->rc, 1);
    EXPECT_EQ(dirEntries(hostA()->path()), (std::vector<std::string>{"a.csr", "a.pem", KESTROVA_CA_FILE}));
    // The key file: the key, then the certificate appended behind it.
    EXPECT_EQ(tlstest::pemBlocks(hostA()->file("a.pem")),
              (std::vector<std::string>{"-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN CERTIFICATE-----"}));
    EXPECT_EQ(tlstest::pemBlocks(hostA()->file("a.csr")),
              (std::vector<std::string>{"-----BEGIN CERTIFICATE REQUEST-----"}));
    struct stat st {};
    ASSERT_EQ(stat(hostA()->file("a.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key must not be readable by others";

    // The certificate was appended after the request was written.
    auto csr = fileState(hostA()->file("a.csr"));
    auto pem = fileState(hostA()->file("a.pem"));
    EXPECT_GE(std::make_pair(pem.mtime.tv_sec, pem.mtime.tv_nsec), std::make_pair(csr.mtime.tv_sec, csr.mtime.tv_nsec));

    // Key and certificate belong together.
    auto cert = tlstest::readCert(hostA()->file("a.pem"));
    auto key = tlstest::readKey(hostA()->file("a.pem"));
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(SslUtils, CertificateIsSignedByTheCaWithTheSpecifiedContents) {
    auto cert = tlstest::readCert(hostA()->file("a.pem"));
    auto caCert = tlstest::readCert(caFile());
    ASSERT_TRUE(cert && caCert);

    // Verifies against the CA, as a peer's store would do it.
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, caCert.get());
    X509_STORE_CTX *sctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(sctx, store, cert.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(sctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx));
    X509_STORE_CTX_free(sctx);
    X509_STORE_free(store);

    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(tlstest::nameEntries(X509_get_subject_name(cert.get())), (Entries{{"C", "US"},
                                                                                {"ST", KESTROVA_CERT_STATE},
                                                                                {"L", KESTROVA_CERT_LOCALITY},
                                                                                {"O", KESTROVA_CERT_ORGANIZATION},
                                                                                {"OU", "Kestrova"},
                                                                                {"CN", *fqdn}}));
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(caCert.get())), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(tlstest::validitySeconds(cert.get()), 3650L * 86400);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EVP_PKEY *pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

    // The five extensions in order, then the request's subject alternative name.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 6);
    const int nids[] = {NID_basic_constraints,        NID_netscape_comment, NID_subject_key_identifier,
                        NID_authority_key_identifier, NID_key_usage,        NID_subject_alt_name};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert.get(), i))), nids[i]) << "extension " << i;
    EXPECT_EQ(tlstest::extensionText(X509_get_ext(cert.get(), 0)), "CA:FALSE");
    EXPECT_EQ(tlstest::extensionText(X509_get_ext(cert.get(), 1)), "\"Kestrova Generated Certificate\"");
    EXPECT_EQ(tlstest::extensionText(X509_get_ext(cert.get(), 4)),
              "Digital Signature, Non Repudiation, Key Encipherment");
    EXPECT_EQ(tlstest::extensionText(X509_get_ext(cert.get(), 5)), "DNS:" + *fqdn);
    // The authority key identifier names the CA's key.
    const ASN1_OCTET_STRING *akid = X509_get0_authority_key_id(cert.get());
    const ASN1_OCTET_STRING *caSkid = X509_get0_subject_key_id(caCert.get());
    ASSERT_TRUE(akid && caSkid);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, caSkid), 0);
    EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
}

TEST_F(SslUtils, RequestNamesTheHostAndIsSelfSigned) {
    FILE *fp = fopen(hostA()->file("a.csr").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    X509_REQ *req = PEM_read_X509_REQ(fp, nullptr, nullptr, nullptr);
    fclose(fp);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_sha256WithRSAEncryption);
    auto entries = tlstest::nameEntries(X509_REQ_get_subject_name(req));
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[5], std::make_pair(std::string("CN"), *fqdn));
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
    ASSERT_NE(exts, nullptr);
    ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
    EXPECT_EQ(tlstest::extensionText(sk_X509_EXTENSION_value(exts, 0)), "DNS:" + *fqdn);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
}

TEST_F(SslUtils, SecondStartTouchesNothing) {
    auto pemBefore = fileState(hostA()->file("a.pem"));
    auto csrBefore = fileState(hostA()->file("a.csr"));
    int rc = 0;
    CtxPtr again = enrolIn(hostA()->path(), *fqdn, "a.pem", "a.csr", &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(again, nullptr);
    auto pemAfter = fileState(hostA()->file("a.pem"));
    auto csrAfter = fileState(hostA()->file("a.csr"));
    EXPECT_EQ(pemAfter.content, pemBefore.content);
    EXPECT_EQ(csrAfter.content, csrBefore.content);
    EXPECT_TRUE(sameTime(pemAfter.mtime, pemBefore.mtime));
    EXPECT_TRUE(sameTime(csrAfter.mtime, csrBefore.mtime));
}

TEST_F(SslUtils, WithoutCaFileStartFailsBeforeWritingAnything) {
    TempDir empty;
    CwdGuard cwd(empty.path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_ssl_stuff(fqdn->c_str(), "x.pem", "x.csr"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot find kestrova.pem\n");
    EXPECT_TRUE(dirEntries(empty.path()).empty());
}

TEST_F(SslUtils, StartRejectsMissingArguments) {
    struct Case {
        const char *fqdn, *cert, *csr, *message;
    } cases[] = {
        {nullptr, "x.pem", "x.csr", "init_ssl_stuff: no FQDN\n"}, {"", "x.pem", "x.csr", "init_ssl_stuff: no FQDN\n"},
        {"h", nullptr, "x.csr", "init_ssl_stuff: no certfile\n"}, {"h", "", "x.csr", "init_ssl_stuff: no certfile\n"},
        {"h", "x.pem", nullptr, "init_ssl_stuff: no csrfile\n"},  {"h", "x.pem", "", "init_ssl_stuff: no csrfile\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(init_ssl_stuff(c.fqdn, c.cert, c.csr), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(SslUtils, EnrolmentStepsReportTheirFailures) {
    TempDir dir;
    CwdGuard cwd(dir.path());
    auto expectMessage = [](auto call, int rc, const std::string &message) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(), rc);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    };
    expectMessage([] { return make_private_key(""); }, -1, "No cert file\n");
    expectMessage([] { return create_cert_request("", "k.pem", "k.csr"); }, -1, "create_cert_request: no FQDN\n");
    expectMessage([] { return create_cert_request("h", "k.pem", ""); }, -1, "create_cert_request: no CSR file\n");
    expectMessage([] { return create_cert_request("h", "k.pem", "k.csr"); }, -1, "Error reading private key file\n");
    testutil::writeFile(dir.file("nokey.pem"), "no key here\n");
    expectMessage([] { return create_cert_request("h", "nokey.pem", "k.csr"); }, -1,
                  "Error reading private key in file\n");

    expectMessage([] { return generate_cert("k.pem", "missing.csr"); }, -1, "Error reading request file\n");
    testutil::writeFile(dir.file("bad.csr"), "not a request\n");
    expectMessage([] { return generate_cert("k.pem", "bad.csr"); }, -1, "Error reading request in file\n");
    // A good request, but no CA file here.
    copyFile(hostA()->file("a.csr"), dir.file("a.csr"));
    expectMessage([] { return generate_cert("k.pem", "a.csr"); }, -1, "Error reading CA certificate file\n");
    // A CA file holding the certificate but not the key.
    auto caCert = tlstest::readCert(caFile());
    FILE *fp = fopen(dir.file(KESTROVA_CA_FILE).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    PEM_write_X509(fp, caCert.get());
    fclose(fp);
    expectMessage([] { return generate_cert("k.pem", "a.csr"); }, -1, "Error reading CA private key in file\n");
    // No file was written by any of the failures.
    EXPECT_EQ(dirEntries(dir.path()), (std::vector<std::string>{"a.csr", "bad.csr", KESTROVA_CA_FILE, "nokey.pem"}));
}

TEST_F(SslUtils, FailedEnrolmentIsRetriedOnTheNextStart) {
    TempDir dir;
    CwdGuard cwd(dir.path());
    // The CA file lacks its key: the certificate cannot be signed.
    auto caCert = tlstest::readCert(caFile());
    FILE *fp = fopen(KESTROVA_CA_FILE, "w");
    ASSERT_NE(fp, nullptr);
    PEM_write_X509(fp, caCert.get());
    fclose(fp);
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_ssl_stuff(fqdn->c_str(), "r.pem", "r.csr"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading CA private key in file\n");
    EXPECT_FALSE(std::filesystem::exists("r.pem")) << "half-made key file left behind";

    copyFile(caFile(), KESTROVA_CA_FILE);
    EXPECT_EQ(init_ssl_stuff(fqdn->c_str(), "r.pem", "r.csr"), 1);
    EXPECT_EQ(tlstest::pemBlocks("r.pem").size(), 2u);
}

TEST_F(SslUtils, ContextRequiresPeerVerificationAndTls12) {
    CwdGuard cwd(hostA()->path());
    ASSERT_EQ(initialize_ssl_ctx("a.pem"), 1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx) != nullptr, true);
}

TEST_F(SslUtils, ContextReportsWhatItCannotLoad) {
    TempDir dir;
    CwdGuard cwd(dir.path());
    // Only the key: no certificate to load.
    auto key = tlstest::readKey(hostA()->file("a.pem"));
    FILE *fp = fopen("keyonly.pem", "w");
    ASSERT_NE(fp, nullptr);
    PEM_write_PrivateKey(fp, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(fp);
    SSL_CTX *before = ctx;
    testing::internal::CaptureStderr();
    EXPECT_EQ(initialize_ssl_ctx("keyonly.pem"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to load cert file, ", 0), 0u);
    EXPECT_EQ(ctx, before) << "a failed context must not replace the working one";

    // Key and certificate, but no CA file here.
    copyFile(hostA()->file("a.pem"), "a.pem");
    testing::internal::CaptureStderr();
    EXPECT_EQ(initialize_ssl_ctx("a.pem"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to load CA file, ", 0), 0u);
}

TEST_F(SslUtils, HandshakeBetweenTwoEnrolledEndsAuthenticatesBoth) {
    Pair p(hostA()->ctx, hostB()->ctx);
    p.handshake();
    ASSERT_EQ(p.serverRc, 1);
    ASSERT_EQ(p.clientRc, 1);
    qelSession server = sessionFor(p.server.get());
    qelSession client = sessionFor(p.client.get());
    EXPECT_EQ(check_certificate(&client), 1);
    EXPECT_EQ(check_certificate(&server), 1);
    EXPECT_TRUE(client.flags & QEL_SESSION_AUTHENTICATED);
    EXPECT_TRUE(server.flags & QEL_SESSION_AUTHENTICATED);
    EXPECT_GE(SSL_version(p.client.get()), TLS1_2_VERSION);

    // The connection carries data both ways and the socket is blocking again.
    EXPECT_EQ(fcntl(p.fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(SSL_write(p.client.get(), "ping", 4), 4);
    char buf[8] = {0};
    EXPECT_EQ(SSL_read(p.server.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
}

TEST_F(SslUtils, PeerFromAnotherCaIsRefused) {
    {
        Pair p(hostF()->ctx, hostB()->ctx);
        p.handshake();
        EXPECT_EQ(p.clientRc, -1) << "handshake with an unknown CA's certificate";
        EXPECT_EQ(p.serverRc, -1);
    }
    ERR_clear_error();
    // With the handshake's own check switched off, the certificate check
    // still refuses it.
    Pair p(hostF()->ctx, hostB()->ctx);
    SSL_set_verify(p.client.get(), SSL_VERIFY_NONE, nullptr);
    SSL_set_verify(p.server.get(), SSL_VERIFY_NONE, nullptr);
    p.handshake();
    ASSERT_EQ(p.clientRc, 1);
    qelSession client = sessionFor(p.client.get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_certificate(&client), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Certificate does not verify\n");
    EXPECT_FALSE(client.flags & QEL_SESSION_AUTHENTICATED);
}

TEST_F(SslUtils, PeerWithoutCertificateIsAcceptedButNotAuthenticated) {
    CtxPtr bare(SSL_CTX_new(TLS_method()));
    ASSERT_EQ(SSL_CTX_load_verify_locations(bare.get(), caFile().c_str(), nullptr), 1);
    SSL_CTX_set_verify(bare.get(), SSL_VERIFY_PEER, nullptr);
    Pair p(hostA()->ctx, bare.get());
    p.handshake();
    ASSERT_EQ(p.serverRc, 1);
    ASSERT_EQ(p.clientRc, 1);
    qelSession server = sessionFor(p.server.get());
    EXPECT_EQ(check_certificate(&server), 0);
    EXPECT_FALSE(server.flags & QEL_SESSION_AUTHENTICATED);
    EXPECT_EQ(check_certificate(nullptr), -1);
    qelSession none = sessionFor(nullptr);
    EXPECT_EQ(check_certificate(&none), -1);
}

TEST_F(SslUtils, Tls11IsRefused) {
    CtxPtr old(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_security_level(old.get(), 0);
    SSL_CTX_set_min_proto_version(old.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(old.get(), TLS1_1_VERSION);
    SSL_CTX_load_verify_locations(old.get(), caFile().c_str(), nullptr);
    Pair p(hostA()->ctx, old.get());
    p.handshake();
    EXPECT_EQ(p.serverRc, -1);
    EXPECT_EQ(p.clientRc, -1);
    ERR_clear_error();
}

TEST_F(SslUtils, AcceptGivesUpOnAPeerThatNeverSpeaks) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SslPtr ssl(SSL_new(hostA()->ctx));
    EXPECT_EQ(ssl_accept_timeout(ssl.get(), fds[0], 1), -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0) << "socket left non-blocking";
    // A connect to a silent server gives up the same way.
    SslPtr client(SSL_new(hostA()->ctx));
    EXPECT_EQ(ssl_connect_timeout(client.get(), fds[1], 1), -1);
    EXPECT_EQ(ssl_accept_timeout(nullptr, fds[0], 1), -1);
    close(fds[0]);
    close(fds[1]);
    ERR_clear_error();
}

TEST_F(SslUtils, HomeDirectoryReplacesTheCurrentDirectory) {
    TempDir elsewhere;
    CwdGuard cwd(elsewhere.path());
    auto before = fileState(hostA()->file("a.pem"));
    ASSERT_EQ(set_ssl_home_dir(hostA()->path().c_str()), 1);
    EXPECT_EQ(std::string(get_ssl_home_dir()), std::filesystem::canonical(hostA()->path()).string());
    EXPECT_EQ(init_ssl_stuff(fqdn->c_str(), "a.pem", "a.csr"), 1);
    EXPECT_TRUE(dirEntries(elsewhere.path()).empty());
    auto after = fileState(hostA()->file("a.pem"));
    EXPECT_TRUE(sameTime(after.mtime, before.mtime));

    EVP_PKEY *k = read_rsa_key_from_pem_file("a.pem");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(k), 2048);
    EVP_PKEY_free(k);

    testing::internal::CaptureStderr();
    EXPECT_EQ(set_ssl_home_dir("/nonexistent/kestrova"), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(set_ssl_home_dir(""), 1);
    EXPECT_STREQ(get_ssl_home_dir(), "");
    char dir[64] = "x";
    EXPECT_EQ(get_home_dir("qelquery", dir, sizeof dir), -1);
}

TEST_F(SslUtils, ReadingAKeyFromAPemFile) {
    EVP_PKEY *k = read_rsa_key_from_pem_file(hostA()->file("a.pem").c_str());
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(k, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(k), 2048);
    auto cert = tlstest::readCert(hostA()->file("a.pem"));
    EXPECT_EQ(X509_check_private_key(cert.get(), k), 1);
    EVP_PKEY_free(k);

    // A file without a key gives an empty key object.
    TempDir dir;
    testutil::writeFile(dir.file("empty.pem"), "nothing\n");
    k = read_rsa_key_from_pem_file(dir.file("empty.pem").c_str());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_NONE);
    EVP_PKEY_free(k);

    EXPECT_EQ(read_rsa_key_from_pem_file(dir.file("missing.pem").c_str()), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_rsa_key_from_pem_file(""), nullptr);
    EXPECT_EQ(read_rsa_key_from_pem_file(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cant read rsa from null file\nCant read rsa from null file\n");
    ERR_clear_error();
}

namespace {

struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("listener");
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

struct Connection {
    int serverRc = 0, clientRc = 0;
    bool reused = false, clientAuthenticated = false, serverAuthenticated = false;
};

// One connection as a one-query client makes it: handshake, certificate
// checks, one message from the agent (which carries its session ticket).
Connection connectOnce(const Listener &l, SSL_CTX *agent) {
    Connection c;
    Pair p(l.fd, agent, ctx);
    p.handshake();
    c.serverRc = p.serverRc;
    c.clientRc = p.clientRc;
    if (p.serverRc != 1 || p.clientRc != 1)
        return c;
    c.reused = SSL_session_reused(p.client.get()) == 1;
    qelSession server = sessionFor(p.server.get());
    qelSession client = sessionFor(p.client.get());
    c.serverAuthenticated = check_certificate(&server) == 1;
    c.clientAuthenticated = check_certificate(&client) == 1;
    char buf[4] = {};
    EXPECT_EQ(SSL_write(p.server.get(), "ok", 2), 2);
    EXPECT_EQ(SSL_read(p.client.get(), buf, sizeof buf), 2);
    return c;
}

} // namespace

TEST_F(SslUtils, AKeptSessionIsResumedWithTheSameAgentOnly) {
    SSL_CTX *agent = hostA()->ctx;
    ASSERT_EQ(hostB()->rc, 1);
    const std::string kept = hostB()->file("b.session");
    unlink(kept.c_str());
    auto useClient = [&](const std::string &dir) {
        CwdGuard cwd(dir);
        ASSERT_EQ(ssl_keep_session_file(kept.c_str()), 1);
        ASSERT_EQ(initialize_ssl_ctx("b.pem"), 1);
    };
    useClient(hostB()->path());
    Listener one, two;

    Connection c = connectOnce(one, agent);
    ASSERT_EQ(c.clientRc, 1);
    EXPECT_FALSE(c.reused) << "nothing kept yet";
    EXPECT_TRUE(c.clientAuthenticated && c.serverAuthenticated);
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0) << "the ticket is kept";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testutil::readFile(kept).rfind(
                  "KESTROVA TLS SESSION 1\npeer 127.0.0.1," + std::to_string(one.port) + "\nown ", 0),
              0u);

    // A later run to the same agent skips the full handshake, and both ends
    // still know whom they talk to.
    c = connectOnce(one, agent);
    ASSERT_EQ(c.clientRc, 1);
    EXPECT_TRUE(c.reused);
    EXPECT_TRUE(c.clientAuthenticated && c.serverAuthenticated);

    // Another port is another agent: no ticket offered there; that one's
    // ticket is kept from then on.
    c = connectOnce(two, agent);
    ASSERT_EQ(c.clientRc, 1);
    EXPECT_FALSE(c.reused);
    c = connectOnce(two, agent);
    EXPECT_TRUE(c.reused);

    // An agent started again does not know its old tickets: a full
    // handshake, which succeeds.
    SSL_CTX *restarted = nullptr;
    {
        CwdGuard cwd(hostA()->path());
        ssl_keep_session_file(nullptr);
        ASSERT_EQ(initialize_ssl_ctx("a.pem"), 1);
        restarted = ctx;
        SSL_CTX_up_ref(restarted);
    }
    CtxPtr restartedOwner(restarted);
    useClient(hostB()->path());
    c = connectOnce(two, restarted);
    ASSERT_EQ(c.clientRc, 1);
    EXPECT_FALSE(c.reused);
    EXPECT_TRUE(c.clientAuthenticated && c.serverAuthenticated);
    c = connectOnce(two, restarted);
    EXPECT_TRUE(c.reused);

    // A client whose CA no longer vouches for the agent does not resume the
    // session made under the old one: the agent is refused as on a full
    // handshake.
    TempDir other;
    copyFile(hostB()->file("b.pem"), other.file("b.pem"));
    copyFile(hostF()->file(KESTROVA_CA_FILE), other.file(KESTROVA_CA_FILE));
    useClient(other.path());
    c = connectOnce(two, restarted);
    EXPECT_EQ(c.clientRc, -1);
    EXPECT_FALSE(c.reused);
    ERR_clear_error();

    // A kept file of another form is ignored.
    useClient(hostB()->path());
    testutil::writeFile(kept, "KESTROVA TLS SESSION 1\npeer 127.0.0.1," + std::to_string(two.port) +
                                  "\nown x\n-----BEGIN SSL SESSION PARAMETERS-----\n");
    c = connectOnce(two, restarted);
    ASSERT_EQ(c.clientRc, 1);
    EXPECT_FALSE(c.reused);
    ssl_keep_session_file(nullptr);
}

TEST_F(SslUtils, AContextThatFailsToLoadFailsTheStart) {
    TempDir dir;
    CwdGuard cwd(dir.path());
    copyFile(caFile(), KESTROVA_CA_FILE);
    // A key file without its certificate.
    auto key = tlstest::readKey(hostA()->file("a.pem"));
    FILE *fp = fopen("k.pem", "w");
    ASSERT_NE(fp, nullptr);
    PEM_write_PrivateKey(fp, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(fp);
    testing::internal::CaptureStderr();
    EXPECT_EQ(init_ssl_stuff(fqdn->c_str(), "k.pem", "k.csr"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load cert file"), std::string::npos);
}

TEST(SslFqdn, HostAndDomainMakeTheName) {
    char out[64];
    EXPECT_EQ(compose_fqdn("host", "", out, sizeof out), 1);
    EXPECT_STREQ(out, "host");
    EXPECT_EQ(compose_fqdn("host", "example.org", out, sizeof out), 1);
    EXPECT_STREQ(out, "host.example.org");
    EXPECT_EQ(compose_fqdn("host.example.org", "example.org", out, sizeof out), 1);
    EXPECT_STREQ(out, "host.example.org");
    char small[8];
    EXPECT_EQ(compose_fqdn("host", "example.org", small, sizeof small), 1);
    EXPECT_STREQ(small, "host.ex");
}

TEST(SslFqdn, GetFqdnReadsTheSystemNames) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_fqdn(nullptr, 512), -1);
    char buf[512];
    EXPECT_EQ(get_fqdn(buf, 31), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "get_fqdn: invalid args\nget_fqdn: invalid args\n");

    char host[128] = {0}, domain[128] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    ASSERT_EQ(getdomainname(domain, sizeof domain - 1), 0);
    std::string expected = host;
    if (strcmp(domain, "(none)") != 0 && !strstr(host, domain))
        expected += std::string(".") + domain;
    ASSERT_EQ(get_fqdn(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(std::string(buf).find("(none)"), std::string::npos);

    char small[32];
    ASSERT_EQ(get_fqdn(small, sizeof small), 1);
    EXPECT_EQ(std::string(small), expected.substr(0, 31));
}

TEST(SslThreads, MutexArrayFollowsSetupAndCleanup) {
    THREAD_cleanup();
    EXPECT_EQ(THREAD_cleanup(), 0);
    EXPECT_EQ(mutex_buf, nullptr);
    EXPECT_EQ(THREAD_setup(), 1);
    ASSERT_NE(mutex_buf, nullptr);
    pthread_mutex_t *first = mutex_buf;
    EXPECT_EQ(THREAD_setup(), 1);
    EXPECT_EQ(mutex_buf, first) << "a second setup must keep the existing mutexes";

    locking_function(1 /* lock */, 0, __FILE__, __LINE__);
    int busy = 0;
    std::thread t([&] { busy = pthread_mutex_trylock(&mutex_buf[0]); });
    t.join();
    EXPECT_EQ(busy, EBUSY);
    locking_function(2 /* unlock */, 0, __FILE__, __LINE__);
    EXPECT_EQ(pthread_mutex_trylock(&mutex_buf[0]), 0);
    pthread_mutex_unlock(&mutex_buf[0]);
    locking_function(1, 1000, __FILE__, __LINE__); // out of range: ignored

    EXPECT_EQ(id_function(), static_cast<unsigned long>(pthread_self()));
    EXPECT_EQ(terminate_ssl_stuff(), 0);
    EXPECT_EQ(mutex_buf, nullptr);
    EXPECT_EQ(THREAD_cleanup(), 0);
}
