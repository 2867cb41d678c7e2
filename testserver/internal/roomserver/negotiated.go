package roomserver

import (
	"strings"

	"github.com/pion/sdp/v3"
)

// negotiatedTracks reads which tracks an offer carries and the codec the answer chose for each:
// track ID (the second msid value of the offer's media section) → MIME type (kind/encoding of
// the first payload type in the answer's media section with the same mid). Rejected sections
// (port 0) and sections without msid are left out.
func negotiatedTracks(offer, answer string) map[string]string {
	var o, a sdp.SessionDescription
	if o.Unmarshal([]byte(offer)) != nil || a.Unmarshal([]byte(answer)) != nil {
		return nil
	}
	mimeByMid := map[string]string{}
	for _, md := range a.MediaDescriptions {
		mid, ok := md.Attribute("mid")
		if !ok || md.MediaName.Port.Value == 0 || len(md.MediaName.Formats) == 0 {
			continue
		}
		pt := md.MediaName.Formats[0]
		for _, attr := range md.Attributes {
			if attr.Key != "rtpmap" || !strings.HasPrefix(attr.Value, pt+" ") {
				continue
			}
			encoding := strings.SplitN(strings.TrimPrefix(attr.Value, pt+" "), "/", 2)[0]
			mimeByMid[mid] = md.MediaName.Media + "/" + strings.ToLower(encoding)
		}
	}
	out := map[string]string{}
	for _, md := range o.MediaDescriptions {
		mid, _ := md.Attribute("mid")
		msid, ok := md.Attribute("msid")
		fields := strings.Fields(msid)
		if !ok || len(fields) < 2 {
			continue
		}
		if mime, ok := mimeByMid[mid]; ok {
			out[fields[1]] = mime
		}
	}
	return out
}
