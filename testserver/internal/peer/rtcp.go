package peer

import (
	"encoding/base64"

	"github.com/pion/rtcp"
)

// RTCPPacket summarises one RTCP packet: its type and the fields that tests look at. Raw holds
// the wire form of the packet.
type RTCPPacket struct {
	Type       string      `json:"type"`
	SSRC       uint32      `json:"ssrc,omitempty"`        // sender SSRC
	MediaSSRC  uint32      `json:"mediaSsrc,omitempty"`   // media source of feedback
	NTPTime    uint64      `json:"ntpTime,omitempty"`     // SR
	RTPTime    uint32      `json:"rtpTime,omitempty"`     // SR
	Packets    uint32      `json:"packetCount,omitempty"` // SR
	Octets     uint32      `json:"octetCount,omitempty"`  // SR
	Reports    []Reception `json:"reports,omitempty"`     // SR, RR
	Lost       []uint16    `json:"lost,omitempty"`        // generic NACK
	BaseSeq    uint16      `json:"baseSeq,omitempty"`     // transport-wide feedback
	StatusCnt  uint16      `json:"statusCount,omitempty"` // transport-wide feedback
	FbPktCount uint8       `json:"fbPktCount,omitempty"`  // transport-wide feedback
	Raw        string      `json:"raw"`
}

// Reception is one reception report block.
type Reception struct {
	SSRC         uint32 `json:"ssrc"`
	FractionLost uint8  `json:"fractionLost"`
	TotalLost    uint32 `json:"totalLost"`
	LastSeq      uint32 `json:"lastSeq"`
	Jitter       uint32 `json:"jitter"`
}

func receptions(reports []rtcp.ReceptionReport) []Reception {
	out := make([]Reception, 0, len(reports))
	for _, r := range reports {
		out = append(out, Reception{
			SSRC: r.SSRC, FractionLost: r.FractionLost, TotalLost: r.TotalLost,
			LastSeq: r.LastSequenceNumber, Jitter: r.Jitter,
		})
	}
	return out
}

func describeRTCP(pkt rtcp.Packet) RTCPPacket {
	var d RTCPPacket
	if raw, err := pkt.Marshal(); err == nil {
		d.Raw = base64.StdEncoding.EncodeToString(raw)
	}
	switch p := pkt.(type) {
	case *rtcp.SenderReport:
		d.Type, d.SSRC, d.NTPTime, d.RTPTime = "sr", p.SSRC, p.NTPTime, p.RTPTime
		d.Packets, d.Octets, d.Reports = p.PacketCount, p.OctetCount, receptions(p.Reports)
	case *rtcp.ReceiverReport:
		d.Type, d.SSRC, d.Reports = "rr", p.SSRC, receptions(p.Reports)
	case *rtcp.TransportLayerNack:
		d.Type, d.SSRC, d.MediaSSRC = "nack", p.SenderSSRC, p.MediaSSRC
		for _, pair := range p.Nacks {
			d.Lost = append(d.Lost, pair.PacketList()...)
		}
	case *rtcp.PictureLossIndication:
		d.Type, d.SSRC, d.MediaSSRC = "pli", p.SenderSSRC, p.MediaSSRC
	case *rtcp.FullIntraRequest:
		d.Type, d.SSRC, d.MediaSSRC = "fir", p.SenderSSRC, p.MediaSSRC
	case *rtcp.TransportLayerCC:
		d.Type, d.SSRC, d.MediaSSRC = "twcc", p.SenderSSRC, p.MediaSSRC
		d.BaseSeq, d.StatusCnt, d.FbPktCount = p.BaseSequenceNumber, p.PacketStatusCount, p.FbPktCount
	case *rtcp.ReceiverEstimatedMaximumBitrate:
		d.Type, d.SSRC = "remb", p.SenderSSRC
	case *rtcp.SourceDescription:
		d.Type = "sdes"
	case *rtcp.Goodbye:
		d.Type = "bye"
	default:
		d.Type = "other"
	}
	return d
}
