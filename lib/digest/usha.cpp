// One interface over the five engines, selected by the algorithm number.
#include "zemro.h"

// Every operation dispatches on the stored number, so a record whose
// USHAReset was given a bad one keeps failing until a good reset.

// see zemro_crypto.h
int USHAReset(USHAContext *context, SHAversion whichSha) {
    // The null test comes before anything else because the next line already writes through
    // context.
    if (context == nullptr) return shaNull;
    // The number is kept in the record because USHAInput, USHAFinalBits and USHAResult take no
    // algorithm argument: they read it back to reach the same member of ctx that was reset here.
    // Changing whichSha between calls would hand an engine a context its own reset never set up.
    context->whichSha = whichSha;
    switch (context->whichSha) {
    case SHA1: return SHA1Reset(&context->ctx.sha1Context);
    case SHA224: return SHA224Reset(&context->ctx.sha224Context);
    case SHA256: return SHA256Reset(&context->ctx.sha256Context);
    case SHA384: return SHA384Reset(&context->ctx.sha384Context);
    case SHA512: return SHA512Reset(&context->ctx.sha512Context);
    // No engine's reset has run on this path, so ctx is left as it was.
    default: return shaBadParam;
    }
}

// see zemro_crypto.h
int USHAInput(USHAContext *context, const uint8_t *bytes, unsigned int bytecount) {
    if (context == nullptr) return shaNull;
    // The stored number is read without a test that it was ever set, so USHAReset has to come
    // first. The engine's own return code goes back unchanged.
    switch (context->whichSha) {
    case SHA1: return SHA1Input(&context->ctx.sha1Context, bytes, bytecount);
    case SHA224: return SHA224Input(&context->ctx.sha224Context, bytes, bytecount);
    case SHA256: return SHA256Input(&context->ctx.sha256Context, bytes, bytecount);
    case SHA384: return SHA384Input(&context->ctx.sha384Context, bytes, bytecount);
    case SHA512: return SHA512Input(&context->ctx.sha512Context, bytes, bytecount);
    default: return shaBadParam;
    }
}

// see zemro_crypto.h
int USHAFinalBits(USHAContext *context, uint8_t bits, unsigned int bit_count) {
    if (context == nullptr) return shaNull;
    switch (context->whichSha) {
    case SHA1: return SHA1FinalBits(&context->ctx.sha1Context, bits, bit_count);
    case SHA224: return SHA224FinalBits(&context->ctx.sha224Context, bits, bit_count);
    case SHA256: return SHA256FinalBits(&context->ctx.sha256Context, bits, bit_count);
    case SHA384: return SHA384FinalBits(&context->ctx.sha384Context, bits, bit_count);
    case SHA512: return SHA512FinalBits(&context->ctx.sha512Context, bits, bit_count);
    default: return shaBadParam;
    }
}

// see zemro_crypto.h
int USHAResult(USHAContext *context, uint8_t Message_Digest[USHAMaxHashSize]) {
    if (context == nullptr) return shaNull;
    // The engine chosen at reset decides how many bytes are written, 20 for SHA-1 and 64 for
    // SHA-512; USHAHashSize gives that length. A buffer of USHAMaxHashSize bytes holds any of
    // them.
    switch (context->whichSha) {
    case SHA1: return SHA1Result(&context->ctx.sha1Context, Message_Digest);
    case SHA224: return SHA224Result(&context->ctx.sha224Context, Message_Digest);
    case SHA256: return SHA256Result(&context->ctx.sha256Context, Message_Digest);
    case SHA384: return SHA384Result(&context->ctx.sha384Context, Message_Digest);
    case SHA512: return SHA512Result(&context->ctx.sha512Context, Message_Digest);
    default: return shaBadParam;
    }
}

// see zemro_crypto.h
int USHABlockSize(SHAversion whichSha) {
    switch (whichSha) {
    // SHA-1, SHA-224 and SHA-256 all work on 64-byte blocks, so one constant serves the three.
    case SHA1:
    case SHA224:
    case SHA256: return SHA256_Message_Block_Size;
    // SHA384 lands here by design, with 128-byte blocks. An unknown number does too: the result is
    // a size, not an error code, so it cannot tell a bad number from SHA512.
    default: return SHA512_Message_Block_Size;
    }
}

// see zemro_crypto.h
int USHAHashSize(SHAversion whichSha) {
    switch (whichSha) {
    case SHA1: return SHA1HashSize;
    case SHA224: return SHA224HashSize;
    case SHA256: return SHA256HashSize;
    case SHA384: return SHA384HashSize;
    // An unknown number gets the largest of the five sizes, not shaBadParam.
    default: return SHA512HashSize;
    }
}

// see zemro_crypto.h
int USHAHashSizeBits(SHAversion whichSha) {
    // The same choice as in USHAHashSize, in bits: SHA-1's 20 bytes are 160 here.
    switch (whichSha) {
    case SHA1: return SHA1HashSizeBits;
    case SHA224: return SHA224HashSizeBits;
    case SHA256: return SHA256HashSizeBits;
    case SHA384: return SHA384HashSizeBits;
    default: return SHA512HashSizeBits;
    }
}
