/*
 * Builds two analysis manifests that fuzz targets share, each parsed from fixed JSON text and
 * passed to the manifest reader together with manifestNow. Both are function-local statics in
 * inline functions, so the program holds one instance of each however many files include this
 * header; each is built on its first call and reused after that. manifestNow has a constant
 * initializer, so it is set before any call, even one made while another object is being set up.
 * If a constructor throws, the exception leaves that first call, and the next call tries the
 * construction again.
 */
#pragma once
// For fuzz targets: the analysis manifests of the seeds in testdata/fuzz/AnalysisManifest, one of a
// copy stage that declares a recording record and one of a transcription that does not, read
// once at a fixed time an hour after their requests were created.

#include <chrono>
#include <nlohmann/json.hpp>

#include "backend/protocol/PrivateBetaAnalysisManifest.hpp"

namespace kavri::fuzzing {

// 2025-03-01T11:00:00.000Z: the requests were created at 10:00 and expire at 14:00.
inline const std::chrono::system_clock::time_point manifestNow{
    std::chrono::milliseconds(1'740'826'800'000)};

// Its request fields equal those of operationRequest in FuzzOperationRequest.hpp with stage
// copy_recording, so a target can pair the two. The two chunks, sequence 0 and 1, cover the frames
// without a gap: samples 0 to 48000, then 48000 to 48480. A frameCount of 48480 at 48000 Hz is
// 1.01 s, the request's 1010 ms. Each chunk's ciphertextByteCount is twice its sample count plus
// 16, giving 96016 and 976.
inline const PrivateBetaAnalysisManifest& manifestWithRecordingRecord() {
    // Constructed at manifestNow, which lies inside the request's created-to-expires window. A
    // reference to this object stays valid until the program exits.
    static const PrivateBetaAnalysisManifest manifest(
        Json::parse(
            R"({"analysisPlaintextSha256":"e5b5de41cc14d16b9243cd01def40c5d6c1fcecddcd5c9f038db3b92f1b3)"
            R"(b15e","channelCount":1,"chunks":[{"aeadAadSha256":"dd90dc9d8ff1db94d45dcae7e87cee8c76937)"
            R"(20ca73111f8c02f857734374d9b","ciphertextByteCount":96016,"ciphertextSha256":"c7da35ff9fa)"
            R"(33f12bdc58c1aa6e70aba65e8ca49d44577d262995de21fbde4f6","endSample":48000,"nonce":"S1ZDAQ)"
            R"(AAAAAAAAAA","sequence":0,"startSample":0},{"aeadAadSha256":"e15d0f8e9d0254d27a5ef98781b0)"
            R"(8d80dd4cd0d809d1b0539b10bc3fcf69be36","ciphertextByteCount":976,"ciphertextSha256":"dbc8)"
            R"(1ad4ff0cda5e0d3d71ba58844339f4353167e21824451d82ea2e56ea16bf","endSample":48480,"nonce":)"
            R"("S1ZDAQAAAAAAAAAB","sequence":1,"startSample":48000}],"frameCount":48480,"frameType":"ma)"
            R"(nifest","keyWrapAadSha256":"bdb6b32d50875349ad1fea18b698e1e61d8a54460021600da10fef2d8653)"
            R"(a735","keyWrapNonce":"AP+owMwm7xuPbJKX","recordingRecord":{"aeadAadSha256":"825fc3f0c917)"
            R"(2d457023c06df02642c50aa4872e24ae516f76aa7fd6b3cdbddd","ciphertextByteCount":43,"cipherte)"
            R"(xtSha256":"b3a22dc8f1bd86b38ab367e4ee6b5d5d818a3ba6f5c27347ad7f29730a41656f","nonce":"S1)"
            R"(ZNAQAAAAAAAAAA"},"request":{"applicationAeadProfile":"aes-256-gcm-v1","clientTlsKeySha25)"
            R"(6":"b3a68326b7f9f9a5b3afc5ca43d075a8ac8bb2819454c021757c0ce89f31efda","createdAtUtc":"20)"
            R"(25-03-01T10:00:00.000Z","durationMilliseconds":1010,"expiresAtUtc":"2025-03-01T14:00:00.)"
            R"(000Z","frameType":"request","keyWrapProfile":"p256-hkdf-sha256-aes-256-gcm-v1","operatio)"
            R"(nalAlpn":"kavri-companion/1","pairingTranscriptSha256":"3cdd61f2ae55dd41f2f9539feb084dbd)"
            R"(d819d12e1c93c369b02ff4c59d2e1fa0","recipientDeviceKeyId":"649501e5c237d5e40d8e7e6ab7dfa3)"
            R"(5b73ff395e2c08cda363aa51d2ab535de1","recipientRole":"desktop_companion","recordingId":"5)"
            R"(7265fedb49fc330a604110b1775283c","requestId":"3d4befee5a5e155c95b071d2dfae12d1","request)"
            R"(edLanguage":"da-DK","senderDeviceKeyId":"059f5d50a67a9eb5a6f2786092d55478131925bd2368d7d)"
            R"(61952ae1a260a7980","senderRole":"mobile","serverTlsKeySha256":"e0b3a1503fb88b7f2fc9b27ac)"
            R"(35748c3ecde02c6e39f524b5d83be28723a2cb0","stage":"copy_recording","version":"kavri.priva)"
            R"(te-beta-operation.v1"},"sampleRateHz":48000,"version":"kavri.private-beta-operation.v1",)"
            R"("wrappedRequestKey":"YeEUq+mdpgzRVItkTz8qSffaD25AtR4DStjvz8fPqs9d8aHzC+erU8h18W0cqQtJ"})"),
        manifestNow);
    // Every call returns this same const object, so all callers in the process read one shared
    // manifest.
    return manifest;
}

// Differs from the first manifest in having no recordingRecord key and stage transcribe. Its ids,
// keys and digests are its own, not those of operationRequest. Its chunks cover samples 0 to 16000
// and 16000 to 16160. Here 16160 frames at 16000 Hz again give 1010 ms, and 32016 and 336 are
// again twice the sample count plus 16.
inline const PrivateBetaAnalysisManifest& manifestWithoutRecordingRecord() {
    static const PrivateBetaAnalysisManifest manifest(
        Json::parse(
            R"({"analysisPlaintextSha256":"ea98356d171715598754470eef73269a6712faacdd934824e64f30267be3)"
            R"(c818","channelCount":1,"chunks":[{"aeadAadSha256":"de281a70d2717d49d77c80bc22508c07c619f)"
            R"(24988fd2e9d6e5c29393f34e4ba","ciphertextByteCount":32016,"ciphertextSha256":"ef5b92ea43f)"
            R"(d0f3d429cde69a02ab4952da585a81bc5c12a21e9763ec40f8d6c","endSample":16000,"nonce":"S1ZDAQ)"
            R"(AAAAAAAAAA","sequence":0,"startSample":0},{"aeadAadSha256":"c36638a1e35949c48464e060c5ce)"
            R"(88db62e71a54cbe38db55efa171cc173cd8a","ciphertextByteCount":336,"ciphertextSha256":"6f00)"
            R"(59e48266e188320244838037e6ac8a92004bcded94b702ae79dd313a9a92","endSample":16160,"nonce":)"
            R"("S1ZDAQAAAAAAAAAB","sequence":1,"startSample":16000}],"frameCount":16160,"frameType":"ma)"
            R"(nifest","keyWrapAadSha256":"9fd248bf2d1482b624882d787fa699cd27d0497dd4ef591de56523bd4dcd)"
            R"(97c7","keyWrapNonce":"dfbn0ILD6YnU8Sok","request":{"applicationAeadProfile":"aes-256-gcm)"
            R"(-v1","clientTlsKeySha256":"6fd205b2140ddcc9703a3489eed3276fa863d09754bdf87d8ff0c7aec8108)"
            R"(2e4","createdAtUtc":"2025-03-01T10:00:00.000Z","durationMilliseconds":1010,"expiresAtUtc)"
            R"(":"2025-03-01T14:00:00.000Z","frameType":"request","keyWrapProfile":"p256-hkdf-sha256-ae)"
            R"(s-256-gcm-v1","operationalAlpn":"kavri-companion/1","pairingTranscriptSha256":"d73b99112)"
            R"(75f9ef86333213bc617d86596b7ce403c076ad87eff7b8d0b924075","recipientDeviceKeyId":"dc7e618)"
            R"(761369efbb074b89b9ac580682f1a6c48e91eab5e241845d89ec23854","recipientRole":"desktop_comp)"
            R"(anion","recordingId":"5c5fc5f89790854db649fd249b18ee1f","requestId":"dc1b17782bd98329128)"
            R"(3090701aa3dd4","requestedLanguage":"da-DK","senderDeviceKeyId":"4104176001be7352dd40d44d)"
            R"(ba13cf72d95acb046660df5e169dd768d370901c","senderRole":"mobile","serverTlsKeySha256":"86)"
            R"(8f17f895764dca9c3a2f36721587b0e5bc9edd447be9adc5984a1201b8bdfb","stage":"transcribe","ve)"
            R"(rsion":"kavri.private-beta-operation.v1"},"sampleRateHz":16000,"version":"kavri.private-)"
            R"(beta-operation.v1","wrappedRequestKey":"ShfsyBB+MSvix0VyrW+WzCEC7YTVRxKRwYFwSgTy7MG4CZE0)"
            R"(sqIfKNL08CLFX0tC"})"),
        manifestNow);
    // Same single-instance rule as manifestWithRecordingRecord: one object per process, built
    // again only if its first construction threw.
    return manifest;
}

}  // namespace kavri::fuzzing
