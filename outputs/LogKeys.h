// LogKeys: the key and IV that encrypt every store of the document log, and the two key
// records that keep them on disk across restarts.
//
// The data key is drawn from OpenSSL's generator when no key record exists. (The older
// scheme derived it from the host id, which is still empty when the log starts, so every
// installation would have shared one key; it remains only as the compatibility option
// deriveFromHostId.) Both key records hold the same JSON ({"aes_key", "aes_iv" as Base64,
// "uuid"}) encrypted with AES-256-CBC under a file key derived at run time and never
// stored:
// - "documents-1.cfg": from the machine's system UUID (SMBIOS UUID and machine GUID), or,
//   on a machine without an identifier of its own (no /etc/machine-id), from the agent's own
//   machine identifier (LogFiles::AgentMachineId). Either can be read before the log opens,
//   so this record opens the log at every start.
// - "documents-0.cfg": from the host id. It is written only once a host id is known: a
//   file key derived from an empty id would be the same on every machine. The host id
//   arrives with the policy, after the log has opened: until then this record cannot be
//   tried, and a start that depends on it waits (-230 (NotInitialized)), never making a new
//   key.
// A derived key is the first 32 characters of the lower-case hex SHA-256 of the text, and
// its IV the first 16 of the SHA-256 of the text followed by one suffix byte (the option
// ivSuffix, kDefaultIvSuffix unless set); the characters themselves are the bytes.
//
// Key records are written atomically (temporary file, fsync, rename, 0600) before the
// first store that uses the key exists. Key records that no longer decrypt are moved
// aside, not deleted (LogFiles.h), and a new key is made (-227 (DocumentLogDecryptionFailed)):
// the stores written with the old key are moved aside by the storage in turn.
//
// Threads: used by the thread that holds the storage lock exclusively, or by the plugin's
// start before any thread runs.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Buffer.h"
#include "foundation/Status.h"
#include "foundation/Unicode.h"
#include "outputs/LogStoreFormat.h"

namespace gardelin {

struct LogKeysOptions {
    // The suffix byte of every IV derivation.
    static constexpr uint8_t kDefaultIvSuffix = 0x47;

    // Derive a new data key from the host id instead of drawing it at random.
    bool deriveFromHostId = false;
    uint8_t ivSuffix = kDefaultIvSuffix;
};

class LogKeys {
public:
    static constexpr char kSystemRecordName[] = "documents-1.cfg";
    static constexpr char kHostRecordName[] = "documents-0.cfg";

    explicit LogKeys(LogKeysOptions options = {});

    // The directory of the key records; the agent's state directory when never set.
    void SetDirectory(const Unicode& directory);

    // Finds the key at start: 0 when a key record was read or a first key was made,
    // -227 (DocumentLogDecryptionFailed) when key records existed but none could be read (they are moved aside and a new
    // key is made), -230 (NotInitialized) when the only record left to try is the host record and the host id
    // is not known yet (nothing is changed; try again once it is), or a failure to make a key. Records that cannot be written yet are
    // written by the storage before its first store. A record that could not be tried
    // just now (its file key could not be derived, or it could not be opened or read) is
    // no proof the key is lost: while `patient`, that is a transient failure (the records
    // stay as they are, nothing is made); without patience it counts as unreadable.
    Status Load(bool patient = true);

    // Writes both key records (see the top). 0 once at least one of them was written;
    // -4 (InvalidState) when no key is set; else the failure of the host record, or that of
    // the system record when there is no host id yet.
    Status Save();

    const LogKeyRecord& Record() const { return record_; }
    bool IsSet() const { return record_.IsSet(); }

    // The derived key of a text (see the top) becomes this object's key.
    Status DeriveFromUuid(const std::string& text);
    // The derived key of a text with a suffix byte. -5 (ExternalFailure) when hashing fails.
    static Status DeriveKey(const std::string& text, uint8_t suffix, LogKeyRecord* out);

    // Reads the plain text of a key record. -7 (NotFound) a missing member; -8 (InvalidValue)
    // a key or IV of another length; the JSON parser's failure.
    Status Parse(const Buffer& plain);
    // The plain text of a key record (wiped when the buffer goes).
    Status Serialize(Buffer* out) const;

    const std::string& SystemRecordPath() const { return systemPath_; }
    const std::string& HostRecordPath() const { return hostPath_; }

private:
    Status ResolvePaths();
    // A key and IV from the generator (or from the host id, with the option).
    Status MakeKey();
    Status DeriveFromSystemUuid(LogKeyRecord* fileKey) const;
    // The file key from the agent's own machine identifier (LogFiles::AgentMachineId);
    // -7 (NotFound) when there is none and `create` is false.
    Status DeriveFromAgentMachineId(bool create, LogKeyRecord* fileKey) const;
    // Reads the system record with the machine's identity, else with the agent's. A failure
    // that proves nothing about the record goes to *undecided.
    Status ReadSystemRecord(Status* undecided);
    Status ReadRecord(const std::string& path, const LogKeyRecord& fileKey);
    Status WriteRecord(const std::string& path, const LogKeyRecord& fileKey, const Buffer& plain) const;

    LogKeysOptions options_;
    std::string directory_;
    std::string systemPath_;
    std::string hostPath_;
    LogKeyRecord record_;
};

}  // namespace gardelin
