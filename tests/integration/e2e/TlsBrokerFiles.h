#pragma once

#include <string>
#include <vector>

namespace kvz::test_support {

// The files of a broker listener with TLS and a password file, made at run time in a temporary
// folder of their own with Debian's openssl and mosquitto_passwd programs: a CA, the broker's
// certificate signed by it for the name "localhost" only (so that the address 127.0.0.1 stands for
// a host name the certificate does not name), a second CA that signed nothing the broker has,
// client certificates signed by each CA, and the broker's password file with one user. mosquitto,
// started as root, reads its files as its own user, so the folder and the broker's files may be
// read by every user (test keys only); the host's password files and client keys are private to the
// test's user. The destructor removes the folder.
//
// Used by one test thread. The constructor and every member throw std::runtime_error, with the
// program's output, when a file cannot be made.
class TlsBrokerFiles {
  public:
    static constexpr const char* kUser = "mrp-tls-user";
    // Distinct enough to be searched for in the host's command line and log.
    static constexpr const char* kPassword = "pw-7Qe2-never-shown";

    TlsBrokerFiles();
    TlsBrokerFiles(const TlsBrokerFiles&) = delete;
    TlsBrokerFiles& operator=(const TlsBrokerFiles&) = delete;
    ~TlsBrokerFiles();

    // The lines of a mosquitto listener on 127.0.0.1 and the port, with the broker's certificate
    // and password file, refusing clients without a user name; and, if asked, clients without a
    // certificate signed by the CA.
    std::string listener(unsigned short port, bool requireCertificate = false) const;

    std::string caFile() const { return m_folder + "/ca.crt"; }
    // The server's certificate for "localhost", signed by the CA, and its private key.
    std::string serverCertFile() const { return m_folder + "/server.crt"; }
    std::string serverKeyFile() const { return m_folder + "/server.key"; }
    std::string otherCaFile() const { return m_folder + "/other-ca.crt"; }
    // A client certificate signed by the CA, its private key, and both in one file; and a client
    // certificate with its key in one file, signed by the other CA.
    std::string clientCertFile() const { return m_folder + "/client.crt"; }
    std::string clientKeyFile() const { return m_folder + "/client.key"; }
    std::string clientPemFile() const { return m_folder + "/client.pem"; }
    std::string otherClientPemFile() const { return m_folder + "/other-client.pem"; }
    // A private file of the test's own with the given first line and a line end.
    std::string hostPasswordFile(const std::string& password);
    // A copy of a file, readable by every user, for the host to be given and the test to change.
    std::string copyOf(const std::string& path);
    // Replaces what a file holds with what another holds.
    void overwrite(const std::string& path, const std::string& from) const;
    // Sets the user's password in the broker's password file (the broker reads it on reload).
    void setBrokerPassword(const std::string& password) const;

  private:
    void run(const std::string& program, const std::vector<std::string>& args) const;
    void makeCertificate(const std::string& name, const std::string& ca, const std::string& subject,
                         const std::string& extensions);
    std::string newFile(const std::string& stem);

    std::string m_folder;
    int m_files = 0;
};

}  // namespace kvz::test_support
