/*
 * Builds the keys, certificates and password file for a TLS broker in a temporary folder by
 * running the openssl and mosquitto_passwd programs. The constructor makes the two authorities
 * first, because the certificates are signed with their keys, then the combined client files, and
 * sets access modes last. The other methods write configuration lines for these files, make
 * numbered extra files or change contents in place. The destructor deletes the whole folder.
 */
#include "e2e/TlsBrokerFiles.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/ChildProcess.h"

namespace kvz::test_support {
namespace {

// "-nodes" leaves the private keys unencrypted, so neither openssl nor a program loading them asks
// for a passphrase.
const std::vector<std::string> kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};

// Joins two argument lists in order, so the openssl subcommand in the head stays in front.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TlsBrokerFiles::TlsBrokerFiles() {
    std::string pattern = "/tmp/mrp-tls-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder for the TLS files");
    }
    // mkdtemp gives access to the owner alone; the wider mode below lets a program under another
    // account reach the files.
    m_folder = pattern;
    ::chmod(m_folder.c_str(), 0755);
    const std::string f = m_folder + "/";
    for (const char* ca : {"ca", "other-ca"}) {
        // "-x509" makes a self-signed certificate instead of a signing request, valid for two
        // days.
        run(MRP_OPENSSL_PATH,
            with({"req", "-x509"},
                 with(kEcKey, {"-keyout", f + ca + ".key", "-out", f + ca + ".crt", "-days", "2",
                               "-subj", std::string("/CN=mrp test ") + ca})));
    }
    // A client checks the host name against the alternative name, so connect as "localhost" and
    // not by address.
    makeCertificate("server", "ca", "/CN=localhost", "subjectAltName=DNS:localhost\n");
    makeCertificate("client", "ca", "/CN=mrp-client", "extendedKeyUsage=clientAuth\n");
    // Same subject and usage as the client certificate above, but another issuer: a listener that
    // trusts only "ca" turns it down because of the signature.
    makeCertificate("other-client", "other-ca", "/CN=mrp-client", "extendedKeyUsage=clientAuth\n");
    for (const char* client : {"client", "other-client"}) {
        const std::string pem = f + client + ".pem";
        // Certificate first, then the key appended, so that one file serves for both.
        overwrite(pem, f + client + ".crt");
        std::ofstream(pem, std::ios::app) << std::ifstream(f + client + ".key").rdbuf();
        ::chmod(pem.c_str(), 0600);
        ::chmod((f + client + ".key").c_str(), 0600);
    }
    // "-c" creates the file anew and "-b" takes the password from the arguments instead of
    // prompting.
    run(MRP_MOSQUITTO_PASSWD_PATH, {"-c", "-b", f + "passwd", kUser, kPassword});
    for (const char* name : {"ca.crt", "other-ca.crt", "server.crt", "server.key", "passwd"}) {
        ::chmod((f + name).c_str(), 0644);
    }
}

TlsBrokerFiles::~TlsBrokerFiles() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_folder, ignored);
}

void TlsBrokerFiles::makeCertificate(const std::string& name, const std::string& ca,
                                     const std::string& subject, const std::string& extensions) {
    const std::string f = m_folder + "/";
    // Signing takes two steps: this makes a key and a request, and the x509 call below turns the
    // request into a certificate with the authority's key.
    run(MRP_OPENSSL_PATH, with({"req"}, with(kEcKey, {"-keyout", f + name + ".key", "-out",
                                                      f + name + ".csr", "-subj", subject})));
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // openssl reads it.
    std::ofstream(f + name + ".ext") << extensions;
    run(MRP_OPENSSL_PATH, {"x509", "-req", "-in", f + name + ".csr", "-CA", f + ca + ".crt",
                           "-CAkey", f + ca + ".key", "-CAcreateserial", "-out", f + name + ".crt",
                           "-days", "2", "-extfile", f + name + ".ext"});
}

// The text fits the MosquittoBroker constructor that takes a second listener. It begins with the
// listener line because the options after it belong to that listener. Without requireCertificate,
// clients still need TLS and the password.
std::string TlsBrokerFiles::listener(unsigned short port, bool requireCertificate) const {
    return "listener " + std::to_string(port) + " 127.0.0.1\n" + "cafile " + caFile() + "\n" +
           "certfile " + m_folder + "/server.crt\n" + "keyfile " + m_folder + "/server.key\n" +
           (requireCertificate ? "require_certificate true\n" : "") + "allow_anonymous false\n" +
           "password_file " + m_folder + "/passwd\n";
}

std::string TlsBrokerFiles::newFile(const std::string& stem) {
    // One counter serves every stem, so a password file and then a copy are named
    // "host-password-1" and "copy-2".
    return m_folder + "/" + stem + "-" + std::to_string(++m_files);
}

std::string TlsBrokerFiles::hostPasswordFile(const std::string& password) {
    const std::string path = newFile("host-password");
    std::ofstream(path) << password << "\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

std::string TlsBrokerFiles::copyOf(const std::string& path) {
    const std::string copy = newFile("copy");
    overwrite(copy, path);
    ::chmod(copy.c_str(), 0644);
    return copy;
}

// Replaces the contents under the same path, so a program configured with that path finds the new
// ones when it reads again.
void TlsBrokerFiles::overwrite(const std::string& path, const std::string& from) const {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Inserting a stream buffer that yields no characters sets the fail bit, so a missing or empty
    // source throws here as well.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void TlsBrokerFiles::setBrokerPassword(const std::string& password) const {
    // Without "-c" the existing file is updated. A running broker goes on with the old password
    // until it rereads the file, as MosquittoBroker::reload() has it do.
    run(MRP_MOSQUITTO_PASSWD_PATH, {"-b", m_folder + "/passwd", kUser, password});
    ::chmod((m_folder + "/passwd").c_str(), 0644);
}

void TlsBrokerFiles::run(const std::string& program, const std::vector<std::string>& args) const {
    ChildProcess child(program, args);
    const auto status = child.waitExit(std::chrono::seconds(30));
    // A program still running after thirty seconds has no status and is treated like one that
    // failed.
    if (!status || *status != 0) {
        throw std::runtime_error(program + " failed\n" + child.transcript());
    }
}

}  // namespace kvz::test_support
