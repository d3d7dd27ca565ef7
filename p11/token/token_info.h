// The pieces of CK_TOKEN_INFO that come from token property replies and from
// the PIN-state byte of the public volume's header.
#pragma once

#include <cstddef>
#include <cstdint>

#include <p11-kit/pkcs11.h>

// A text field from a property reply: blank padded, cut to the field's width.
void SetPaddedField(CK_UTF8CHAR* pField, size_t width, const uint8_t* pReply, uint32_t ulLength);

// serialNumber from the 8-byte serial property, as 16 upper-case hexadecimal
// characters without a terminator. False, field untouched, for another length.
bool SetSerialNumber(CK_CHAR (&serialNumber)[16], const uint8_t* pReply, uint32_t ulLength);

// Hardware and firmware versions from the card-OS version property (bytes:
// hardware major, minor, firmware major, minor); 1.0 and 1.0 when there is
// no reply (null) or it is shorter than four bytes.
void SetVersions(CK_TOKEN_INFO* pInfo, const uint8_t* pReply, uint32_t ulLength);

// The token flags with the user-PIN-initialised, user-PIN-to-be-changed and
// SO-PIN-to-be-changed bits replaced as the PIN-state byte says.
CK_FLAGS ApplyPinState(CK_FLAGS flags, uint8_t ucPinState);

// One part of the token identity for a caller's buffer: a null buffer only
// learns the length; a buffer whose length word is smaller than the part
// learns the length and the result is CKR_BUFFER_TOO_SMALL; otherwise the
// part is copied and its length stored.
CK_RV ServeTokenIdPart(const uint8_t* pPart, uint8_t ucLength, uint8_t* pBuffer, CK_ULONG* pulLength);
