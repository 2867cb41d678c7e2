package oggopus

// The page checksum of RFC 3533 §6: a CRC-32 with the generator polynomial 0x04c11db7, computed
// most significant bit first (no bit reflection), starting from 0 and without a final
// inversion, over the whole page with its checksum field set to zero.

const crcPolynomial = 0x04c11db7

var crcTable = func() (t [256]uint32) {
	for i := range t {
		r := uint32(i) << 24
		for b := 0; b < 8; b++ {
			if r&0x80000000 != 0 {
				r = r<<1 ^ crcPolynomial
			} else {
				r <<= 1
			}
		}
		t[i] = r
	}
	return t
}()

// crc32 continues the checksum crc over b.
func crc32(crc uint32, b []byte) uint32 {
	for _, v := range b {
		crc = crc<<8 ^ crcTable[byte(crc>>24)^v]
	}
	return crc
}
