/*
 * The simulated security processor behind /dev/sapi and /dev/sapi0, and what
 * a key-loading facility and a host do with it in tests and by hand: install
 * a DUKPT key of a known base derivation key, and make MAC companions that a
 * terminal with that key accepts.
 */
#pragma once

#include "sim/sim_device.h"
#include "sim/sim_dukpt.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <openssl/evp.h>
#include <openssl/x509.h>

/*
 * The simulated security processor behind /dev/sapi and /dev/sapi0.
 *
 * It answers the requests of the security-processor interface (a
 * SapiRequestHeader and its data per write, one answer per read, a refusal as
 * a failing write with the device error code as errno) with real cryptography:
 * RSA-2048 and TDES key generation, key files loaded into working-key
 * registers per acquirer and register, X.509 certificates of the key in
 * register 0 issued by a simulated terminal CA, triple-DES DUKPT (sim_dukpt.h)
 * with its data block kept by the application, encryption under the DUKPT
 * data encryption key (CBC), a static key (ECB) or an RSA key, ISO 9564 PIN blocks of the PIN in a
 * simulated secure store, and the retail MAC.
 *
 * Every key it hands out -- generated keys, DUKPT data blocks, key files made
 * for tests -- is sealed (AES-256-GCM) under a simulator master key, so no file
 * the application writes holds a plain key. Its state lives in
 * <root>/sim/secproc/: the master key and the terminal CA; the CA's
 * certificate is also the root's /usr/local/share/certs/terminal.crt. The
 * registers, the PIN store and the switches live in memory, except what the
 * device tool that installs key blocks (a program of its own) needs of them:
 * the RSA key last loaded into the key-load register (acquirer 0, register 0)
 * is kept as "keyload.key", and the installed key block protection key of
 * each acquirer as "kbpk-NNNN", both sealed.
 *
 * Any thread may call it; one mutex guards its state.
 */

/* One request as the processor saw it. The data of a request that carries
 * card data (encryption, PIN block, MAC) is left out unless a test asks for
 * it (keep_plain_requests): the log lives as long as the process. */
struct SapiLogEntry {
    std::string device;           /* "/dev/sapi" or "/dev/sapi0" */
    std::vector<uint8_t> request; /* the bytes written, or the header alone */
    int refused;                  /* 0, or the device error code */
    size_t length;                /* the number of bytes written */
};

class SimSecproc {
public:
    /* Faults of the next answer. */
    enum class AnswerFault { None, Short, Empty, OverLong };

    /* A processor whose state lives in folder (a path of this machine): the
     * master key and the terminal CA are made there the first time and found
     * there after. Null when the folder cannot be used. */
    static std::shared_ptr<SimSecproc> open(const std::string &folder);
    ~SimSecproc();

    /* ---- Switches for tests ---- */
    /* The next request (of operation op when op is not 0) is refused with code:
     * its write fails. Code 0 clears the switch. */
    void refuse_next(uint8_t code, uint8_t op = 0);
    /* The next read fails with code. */
    void refuse_next_read(uint8_t code);
    /* The next write (of a request of operation op when op is not 0) takes
     * one byte less than it is given and does nothing. */
    void short_write_next(uint8_t op = 0);
    /* The next answer is one byte short, empty, or eight bytes too long. */
    void fault_next_answer(AnswerFault fault);
    /* The next answer is cut to its first length bytes. */
    void cut_next_answer(size_t length);
    /* The next DUKPT advance starts from counter instead of the block's. */
    void dukpt_counter_next(uint32_t counter);

    /* The PIN of the simulated secure store (sim_secure_store.h), which the
     * PIN device fills; an empty or invalid one clears it. The next PIN block
     * uses and clears it. */
    void set_pin(const std::string &digits);
    bool pin_held() const;

    /* Whether the log keeps the data of requests that carry card data (off
     * at the start): for tests that check what goes on the wire. */
    void keep_plain_requests(bool keep);
    /* The requests since the start or the last clear (the last 512). */
    std::vector<SapiLogEntry> requests() const;
    void clear_requests();

    /* ---- Key injection: sealed key files as a key-loading facility would
     * install them ---- */
    /* A static TDES key, for a register. */
    std::vector<uint8_t> seal_tdes_key(const TdesKey &key) const;
    /* The initial DUKPT key of a device, for the initial load. */
    std::vector<uint8_t> seal_initial_key(const TdesKey &ipek) const;

    /* An RSA private key (DER) sealed as key generation hands one out. */
    std::vector<uint8_t> seal_rsa_key(const std::vector<uint8_t> &der) const;

    /* ---- The device tool's side ---- */
    /* The RSA key last loaded into the key-load register, here or by another
     * process on the same state: null when none. The caller frees it. */
    EVP_PKEY *keyload_key() const;
    /* The key block protection key of acquirer (1..99) and whether it came
     * under a PCI-PIN approved HSM: stored, looked up, dropped. store and
     * remove give 0 or -1; kbpk gives false when none is installed. */
    int store_kbpk(int acquirer, const std::vector<uint8_t> &key, bool pci_pin);
    bool kbpk(int acquirer, std::vector<uint8_t> *key, bool *pci_pin) const;
    int remove_kbpk(int acquirer);

    /* ---- Inspection for tests ---- */
    /* The RSA private key of a sealed key file: null when it is not one of
     * this processor's RSA keys. The caller frees it. */
    EVP_PKEY *open_rsa_key(const std::vector<uint8_t> &blob) const;
    /* Opens a DUKPT data block: false when it is not one of this processor's. */
    bool open_dukpt_block(const std::vector<uint8_t> &block, TdesKey *ipek, Ksn *iksn,
                          uint32_t *counter) const;
    /* The terminal CA's certificate (PEM). */
    std::string terminal_cert_pem() const;

    /* ---- The device side ---- */
    /* Handles the bytes of one write on device: the bytes taken (all of them,
     * or one less under the short-write switch) with *answer filled and
     * *answered set when the request has an answer; or -1 with *code set to the
     * device error code of a refusal. */
    long write(const char *device, const uint8_t *bytes, size_t length,
               std::vector<uint8_t> *answer, bool *answered, int *code);
    /* 0, or the code a read fails with under the switch. */
    int take_read_refusal();

    struct Register;

private:
    SimSecproc() = default;
    int handle(const char *device, const uint8_t *bytes, size_t length,
               std::vector<uint8_t> *answer, bool *answered);
    int encrypt(const Register &reg, uint8_t mode, const uint8_t *data, size_t length,
                std::vector<uint8_t> *answer);
    int key_load(uint8_t acquirer, uint8_t index, const uint8_t *data, size_t length,
                 std::vector<uint8_t> *answer);
    int initial_load(const uint8_t *data, size_t length, std::vector<uint8_t> *answer);
    int pin_block(const Register &reg, const uint8_t *data, size_t length,
                  std::vector<uint8_t> *answer);
    int certificate(const uint8_t *data, size_t length, std::vector<uint8_t> *answer);
    int generate(const uint8_t *data, size_t length, std::vector<uint8_t> *answer);
    std::vector<uint8_t> seal(uint8_t type, const uint8_t *plain, size_t length) const;
    bool unseal(const uint8_t *blob, size_t length, uint8_t *type,
                std::vector<uint8_t> *plain) const;
    std::vector<uint8_t> dukpt_block(const TdesKey &ipek, const Ksn &iksn,
                                     uint32_t counter) const;
    bool load_or_make_ca(const std::string &folder);

    std::string kbpk_path(int acquirer) const;

    mutable std::mutex lock_;
    std::string folder_;
    std::vector<uint8_t> master_;
    EVP_PKEY *ca_key_ = nullptr;
    X509 *ca_cert_ = nullptr;
    std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<Register>> registers_;
    int pin_format_ = -1;
    uint8_t refuse_next_ = 0;
    uint8_t refuse_op_ = 0;
    uint8_t refuse_read_ = 0;
    bool short_write_ = false;
    uint8_t short_write_op_ = 0;
    int64_t cut_answer_ = -1;
    AnswerFault answer_fault_ = AnswerFault::None;
    int64_t dukpt_counter_next_ = -1;
    bool keep_plain_ = false;
    std::vector<SapiLogEntry> log_;
};

/* The device nodes of the processor: /dev/sapi and /dev/sapi0 share it. */
class SimSapiDevice : public SimDevice {
public:
    SimSapiDevice(const char *path, std::shared_ptr<SimSecproc> processor);
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;

protected:
    int answer(unsigned long request, unsigned long arg) override;

private:
    std::shared_ptr<SimSecproc> processor_;
};

/* The processor of the current root with its two devices registered. */
struct SimSapi {
    std::shared_ptr<SimSecproc> processor;
    std::shared_ptr<SimSapiDevice> sapi;  /* /dev/sapi */
    std::shared_ptr<SimSapiDevice> sapi0; /* /dev/sapi0 */
};

/* Opens the processor whose state lives in <root>/sim/secproc (made when
 * missing, with the root's terminal.crt) and registers both devices. All
 * members null when it cannot be opened. */
SimSapi sim_sapi_install();

/* The simulator's base derivation key 0123456789ABCDEFFEDCBA9876543210, the
 * published test key of DUKPT. Never a production key: it is in the source. */
extern const TdesKey SIM_TEST_BDK;

/* Installs a DUKPT key into the key-store folder installed (an application
 * path ending in '/', under the current root) as key loading leaves it: the
 * key file <kind>-NNNN.mpk holding the initial key of bdk and iksn sealed by
 * processor, and the IKSN file <kind>-iksn-NNNN.txt ("IKSN: " and 20 hex
 * digits). kind is e.g. "dukpt-sred", acquirer 0..9999. No plain key is
 * written. 0, or -1. */
int sim_install_dukpt_key(const SimSecproc &processor, const std::string &installed,
                          const char *kind, int acquirer, const TdesKey &bdk, const Ksn &iksn);

/* The MAC key (request MAC variant) of the DUKPT key of bdk at ksn, as the
 * processor uses it for a MAC request: false when it cannot be derived. */
bool sim_dukpt_mac_key(const TdesKey &bdk, const Ksn &ksn, TdesKey *mac_key);

/* Writes the MAC companion of the file at path (a path of this machine, not
 * rooted) with the retail MAC under mac_key: path + ".mac" holding the MAC over
 * the content, or with smac set path + ".smac" holding the MAC over SHA-256 of
 * the file's base name followed by its content. 0, or -1 when the file cannot
 * be read or the companion written. */
int sim_mac_companion(const char *path, bool smac, const TdesKey &mac_key);

