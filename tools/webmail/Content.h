// Bodies and attachment bytes of corpus messages, made from the message's seed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "tools/webmail/Corpus.h"

namespace lorivan::webmail {

struct TBody {
    std::string Text;
    std::string Html;
};

TBody MessageBody(const TMessage& message);
std::string PreviewOf(const TBody& body);
std::int64_t BodySize(const TMessage& message, const TBody& body);

// Fills `out` with `size` bytes of the file starting at `offset`; random access, so large
// files are streamed without being held in memory.
void FileBytes(const TAttachment& file, std::int64_t offset, char* out, std::size_t size);
std::string WholeFile(const TAttachment& file);
std::string FileDigest(const TAttachment& file);

// Digests of large files take a while; keeps the recent ones (bounded).
class TDigestCache {
public:
    std::string Digest(const TAttachment& file);

private:
    std::mutex FLock;
    std::map<std::tuple<std::uint64_t, std::int64_t, int>, std::string> FDigests;
};

// The fixed small picture used for image attachments (its length is the attachment's size).
std::int64_t PngSize();

}  // namespace lorivan::webmail
