// Fuzzes the readers of every XML document a client sends: the DeleteObjects request, the
// CompleteMultipartUpload request and the versioning configuration. Each reader gets the
// same bytes; any input must be taken apart or refused without a crash, an entity
// expansion or a read outside the document.
//
// Built with -DZV_FUZZ_SEEDS instead, this file is a small program that writes a seed
// corpus of documents, as SDKs and command-line clients send them, into the directory
// given as its argument.

#include "s3/documents/objects.h"
#include "s3/handlers/buckets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using namespace zendrovad::s3;

#ifndef ZV_FUZZ_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    (void)decode_delete_request(doc);
    (void)decode_complete_multipart(doc);
    std::optional<std::string> status;
    (void)parse_versioning(doc, status);
    return 0;
}

#else

#include "seeds.h"

int main(int argc, char** argv) {
    std::optional<zv_fuzz::SeedDir> dir = zv_fuzz::SeedDir::from_args(argc, argv);
    if (!dir) return 2;
    const std::string seeds[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>a.txt</Key>"
        "</Object><Object><Key>dir/b c</Key><VersionId>0123456789abcdef0123456789abcdef"
        "</VersionId></Object><Quiet>true</Quiet></Delete>",
        "<Delete><Object><Key> spaced &amp; &lt;escaped&gt; </Key></Object>"
        "<Object><Key><![CDATA[x]]></Key></Object><Quiet>0</Quiet></Delete>",
        "<s3:Delete xmlns:s3=\"urn:x\"><s3:Object><s3:Key>k</s3:Key></s3:Object></s3:Delete>",
        "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Part><ETag>\"6b7e8f5d2a1c4e3f\"</ETag><PartNumber>1</PartNumber></Part>"
        "<Part><ETag>\"0a1b2c\"</ETag><PartNumber>+2</PartNumber><ChecksumCRC32>AAAAAA==</"
        "ChecksumCRC32>"
        "</Part></CompleteMultipartUpload>",
        "<CompleteMultipartUpload><Part><PartNumber>4294967295</PartNumber><ETag>e</ETag></Part>"
        "</CompleteMultipartUpload>",
        "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Status>Enabled</Status></VersioningConfiguration>",
        "<VersioningConfiguration><Status>\n Suspended\t</Status><MfaDelete>Disabled</MfaDelete>"
        "</VersioningConfiguration>",
        "<!DOCTYPE d [<!ENTITY e \"x\">]><Delete><Object><Key>&e;</Key></Object></Delete>",
    };
    return dir->write_all(seeds);
}

#endif
