// The routes of the upload service (presigned URL, complete) and of the object storage behind
// the presigned URLs.
#include <sodium.h>

#include <fstream>

#include "tests/fake_service/fake_service_impl.h"

namespace ravlin::fake_service {

using nlohmann::json;

// Returns the 32-byte SHA-256 digest as 64 hex characters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

void FakeService::Impl::upload_routes() {
    server.Post("/upload/presigned", [this](const httplib::Request& req, httplib::Response& res) {
        answer(Endpoint::Presigned, req, res, [&] { presign(req, res); });
    });

    server.Post("/upload/complete", [this](const httplib::Request& req, httplib::Response& res) {
        answer(Endpoint::Complete, req, res, [&] { complete(req, res); });
    });

    // The storage PUT takes the content-reader form and is not wrapped in answer, so store does
    // its own recording and fault handling. The (.+) capture becomes the object key through
    // record_of.
    server.Put(R"(/storage/(.+))",
               [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { store(req, res, reader); });
}

void FakeService::Impl::presign(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
        reply(res, 401, R"({"error":"Unauthorized"})");
        return;
    }
    auto body = json::parse(req.body, nullptr, false);
    // Rejects any body that is not JSON or lacks a string filename, an unsigned integer fileSize,
    // or a string campaignId. Negative and fractional sizes fail is_number_unsigned. contentType
    // must be exactly "audio/mpeg", and a missing one defaults to "" and fails.
    if (!body.is_object() || !body.contains("filename") || !body["filename"].is_string() ||
        !body.contains("fileSize") || !body["fileSize"].is_number_unsigned() ||
        !body.contains("campaignId") || !body["campaignId"].is_string() ||
        body.value("contentType", "") != "audio/mpeg") {
        reply(res, 400, R"({"error":"bad presigned request"})");
        return;
    }
    UploadRecord record;
    record.filename = body["filename"];
    record.campaign_id = body["campaignId"];
    record.declared_size = body["fileSize"];
    record.presign_body = req.body;
    // sessionName is optional and is read only from processingConfig.options. Any other shape
    // leaves it empty.
    if (body.contains("processingConfig") && body["processingConfig"].is_object()) {
        const auto& options_value = body["processingConfig"].value("options", json::object());
        if (options_value.is_object() && options_value.contains("sessionName") &&
            options_value["sessionName"].is_string()) {
            record.session_name = options_value["sessionName"];
        }
    }
    std::unique_lock lock(mutex);
    // The counter is shared with complete and taken under the lock, so each presign gets a
    // distinct n. The third number issued, for "a.mp3", yields the key "recordings/3/a.mp3".
    const int n = ++counter;
    record.upload_id = "upload-" + std::to_string(n) + "-" + random_hex(4);
    record.key = "recordings/" + std::to_string(n) + "/" + record.filename;
    const std::string signature = random_hex(16);
    // store later compares the URL's X-Amz-Signature against this entry for the key. The signature
    // is also listed among the issued secrets.
    signatures[record.key] = signature;
    secrets.push_back(signature);
    upload_records[record.upload_id] = record;
    lock.unlock();
    // Built after unlocking. port is set once in start before the listener runs.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/storage/" + record.key +
                            "?X-Amz-Expires=3600&X-Amz-Signature=" + signature;
    reply(res, 200,
          json{{"uploadId", record.upload_id}, {"presignedUrl", url}, {"expiresIn", 3600}}.dump());
}

void FakeService::Impl::complete(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
        reply(res, 401, R"({"error":"Unauthorized"})");
        return;
    }
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("uploadId") || !body["uploadId"].is_string()) {
        reply(res, 400, R"({"error":"bad complete request"})");
        return;
    }
    const std::string id = body["uploadId"];
    std::unique_lock lock(mutex);
    auto it = upload_records.find(id);
    // A completion succeeds only after a PUT to the upload's key has passed store's checks and set
    // stored. An unknown id and one not yet uploaded both get 404.
    if (it == upload_records.end() || !it->second.stored) {
        lock.unlock();
        reply(res, 404, R"({"error":"upload not found"})");
        return;
    }
    UploadRecord& record = it->second;
    if (!record.completed) {
        // Idempotent per upload id: the first call makes the note, repeats return it.
        record.completed = true;
        // Uses the same counter as presign, so numbers interleave: after two presigns the first
        // completion gets note-3 and file-3.
        record.note_id = "note-" + std::to_string(++counter);
        record.file_id = "file-" + std::to_string(counter);
    }
    const json out{{"success", true},
                   {"fileId", record.file_id},
                   {"status", "uploaded"},
                   {"r2Key", record.key},
                   {"processingStatus", "queued"},
                   {"sessionNote", {{"id", record.note_id}, {"name", record.session_name}}}};
    lock.unlock();
    reply(res, 200, out.dump());
}

void FakeService::Impl::store(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    // The request is recorded before the body is read, so the record's body fields are overwritten
    // below with what the stream actually delivered.
    RecordedRequest record = record_of(Endpoint::Storage, req);
    const auto fault = next_fault(Endpoint::Storage);
    const std::string key = record.path_arg;
    std::uint64_t expected_length = 0;
    // Without a Content-Length header, expected_length stays 0.
    if (req.has_header("Content-Length")) {
        expected_length = std::stoull(req.get_header_value("Content-Length"));
    }
    // Close and Hang log the request and drop the connection without reading any of the body.
    if (fault && fault->kind == Fault::Kind::Close) {
        push(record);
        drop_connection(req, port, false);
        return;
    }
    if (fault && fault->kind == Fault::Kind::Hang) {
        const size_t index = push(record);
        if (hold(req, fault->delay, std::nullopt, true)) {
            mark_hung_up(index);
        }
        drop_connection(req, port, false);
        return;
    }
    if (fault && fault->kind == Fault::Kind::Gate && wait_at_gate(Endpoint::Storage, req)) {
        record.client_hung_up = true;
    }
    // Starts the FNV-1a running value here and feeds it chunk by chunk through fnv1a below.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    std::uint64_t size = 0;
    crypto_hash_sha256_state sha;
    crypto_hash_sha256_init(&sha);
    std::string bytes;
    const bool reset = fault && fault->kind == Fault::Kind::ResetMidBody;
    // With ResetMidBody, reading stops once the received size reaches half the declared length,
    // and at least 1 byte. A Content-Length of 1000 gives a cut of 500, but because the check runs
    // per chunk, the count can overshoot it.
    const std::uint64_t cut = reset ? std::max<std::uint64_t>(1, expected_length / 2) : 0;
    reader([&](const char* data, size_t length) {
        hash = fnv1a(std::string_view(data, length), hash);
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(data), length);
        if (options.keep_object_bytes) {
            bytes.append(data, length);
        }
        size += length;
        // Returning false tells httplib to stop reading the body.
        return !reset || size < cut;
    });
    // The log keeps only size and hash for storage uploads, not the bytes.
    record.body.clear();
    record.body_size = size;
    record.body_hash = hash;
    // Without a Content-Length header, this is false for any non-empty body, but the check at 545
    // only rejects when the header is present.
    record.completed_read = size == expected_length;
    const size_t index = push(record);
    if (reset) {
        drop_connection(req, port, true);
        return;
    }
    if (fault && fault->delay.count() > 0 && hold(req, fault->delay)) {
        mark_hung_up(index);
    }
    // A scripted status or body is returned before any signature or size checks, and the object is
    // not stored.
    if (fault && (fault->status != 0 || fault->body)) {
        reply(res, fault->status != 0 ? fault->status : 200, fault->body.value_or(""));
        return;
    }
    // A body that ended before its Content-Length (the client gave up) is never stored, as with
    // real object storage.
    if (req.has_header("Content-Length") && !record.completed_read) {
        reply(res, 400, "<Error>IncompleteBody</Error>");
        return;
    }

    std::unique_lock lock(mutex);
    auto sig = signatures.find(key);
    // A key that was never presigned, a missing parameter, and a wrong parameter all produce 403
    // and a recorded breach.
    if (sig == signatures.end() || req.get_param_value("X-Amz-Signature") != sig->second) {
        breaches.push_back("storage: bad signature for " + key);
        lock.unlock();
        reply(res, 403, "<Error>SignatureDoesNotMatch</Error>");
        return;
    }
    // Presigned uploads must carry no Authorization header. Sending one is recorded as a breach
    // and refused.
    if (req.has_header("Authorization")) {
        breaches.emplace_back("storage: Authorization header sent");
        lock.unlock();
        reply(res, 400, "<Error>InvalidArgument</Error>");
        return;
    }
    UploadRecord* upload = nullptr;
    // Linear scan in which the last match wins. Keys include the unique counter value, so at most
    // one record should match.
    for (auto& [id, candidate] : upload_records) {
        if (candidate.key == key) {
            upload = &candidate;
        }
    }
    // A size different from the declared fileSize is logged as a breach, but the object is still
    // stored.
    if (upload != nullptr && upload->declared_size != size) {
        breaches.push_back("storage: " + std::to_string(size) + " bytes, declared " +
                           std::to_string(upload->declared_size));
    }
    if (upload != nullptr) {
        if (auto it = expected_files.find(upload->filename); it != expected_files.end()) {
            // If a test named a source file for this filename, the upload must match it in size
            // and FNV hash. A file that can't be opened reads as empty.
            std::ifstream file(it->second, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
            if (bytes.size() != size || fnv1a(bytes) != hash) {
                breaches.push_back("storage: bytes differ from " + upload->filename);
            }
        }
        // Marks the upload stored, which is the precondition complete checks.
        upload->stored = true;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    // A repeat PUT to the same key replaces the earlier object. bytes stays empty unless
    // keep_object_bytes is set.
    stored[key] = StoredObject{
        size, hash, hex(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)),
        std::move(bytes)};
    lock.unlock();
    res.status = 200;
}

}  // namespace ravlin::fake_service
