package main

import (
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"strings"
	"time"

	"github.com/pion/webrtc/v3"

	"tavrin/testserver/internal/jsonl"
	"tavrin/testserver/internal/peer"
)

// request holds every argument any command takes; each command reads the ones it needs.
type request struct {
	ID  int64  `json:"id"`
	Cmd string `json:"cmd"`

	Config     peer.Config        `json:"config"`
	IceRestart bool               `json:"iceRestart"`
	SetLocal   bool               `json:"setLocal"`
	Type       string             `json:"type"`
	SDP        string             `json:"sdp"`
	Candidate  peer.CandidateInit `json:"candidate"`
	peer.ChannelOptions
	Text      *string       `json:"text"`
	Base64    *string       `json:"base64"`
	Size      int           `json:"size"`
	Count     int           `json:"count"`
	On        bool          `json:"on"`
	Packets   []peer.Packet `json:"packets"`
	Direction string        `json:"direction"`
	Seq       uint16        `json:"seq"`
	Ms        int           `json:"ms"`
}

type reply map[string]any

var (
	errNoPeer     = errors.New("no peer connection: send init first")
	errUnknownCmd = errors.New("unknown command")
	errBadPayload = errors.New("send needs exactly one of text and base64")
	errBadDir     = errors.New(`direction must be "send" or "recv"`)
	errPeerExists = errors.New("peer connection exists")
)

type session struct {
	out *jsonl.Writer
	p   *peer.Peer
	// When set, the descriptions handed out announce this a=max-message-size in their data
	// channel section. The Go WebRTC library writes none, which tells the remote side that no
	// more than 65,536 bytes may be sent, although this peer reads up to peer.MaxMessage.
	maxMessageSize int
}

func (s *session) handle(line []byte) {
	var req request
	if err := json.Unmarshal(line, &req); err != nil {
		s.out.Emit(reply{"ok": false, "error": "bad command: " + err.Error()})
		return
	}
	res, err := s.run(&req, line)
	if err != nil {
		s.out.Emit(reply{"id": req.ID, "ok": false, "error": err.Error()})
		return
	}
	if res == nil {
		res = reply{}
	}
	res["id"] = req.ID
	res["ok"] = true
	s.out.Emit(res)
}

func (s *session) description(d webrtc.SessionDescription) reply {
	sdp := d.SDP
	if s.maxMessageSize > 0 {
		const port = "a=sctp-port:5000\r\n"
		if i := strings.Index(sdp, port); i >= 0 {
			at := i + len(port)
			sdp = sdp[:at] + fmt.Sprintf("a=max-message-size:%d\r\n", s.maxMessageSize) + sdp[at:]
		}
	}
	return reply{"type": d.Type.String(), "sdp": sdp}
}

func (s *session) run(req *request, line []byte) (reply, error) {
	if req.Cmd == "init" {
		if s.p != nil {
			return nil, errPeerExists
		}
		p, err := peer.New(req.Config, s.out)
		if err != nil {
			return nil, err
		}
		s.p = p
		return nil, nil
	}
	if s.p == nil {
		return nil, errNoPeer
	}
	p := s.p
	switch req.Cmd {
	case "announceMaxMessageSize":
		if req.Size < 0 || req.Size > peer.MaxMessage {
			return nil, fmt.Errorf("size must be between 0 and %d", peer.MaxMessage)
		}
		s.maxMessageSize = req.Size
		return nil, nil
	case "createOffer":
		d, err := p.Offer(req.IceRestart, req.SetLocal)
		return s.description(d), err
	case "restartIce":
		d, err := p.Offer(true, true)
		return s.description(d), err
	case "createAnswer":
		d, err := p.Answer(req.SetLocal)
		return s.description(d), err
	case "setLocal":
		return nil, p.SetLocal(webrtc.SessionDescription{Type: webrtc.NewSDPType(req.Type), SDP: req.SDP})
	case "setRemote":
		return nil, p.SetRemote(webrtc.SessionDescription{Type: webrtc.NewSDPType(req.Type), SDP: req.SDP})
	case "localDescription":
		if d := p.LocalDescription(); d != nil {
			return s.description(*d), nil
		}
		return reply{"type": "", "sdp": ""}, nil
	case "addCandidate":
		dropped, err := p.AddCandidate(req.Candidate)
		return reply{"dropped": dropped}, err
	case "createDataChannel":
		return nil, p.CreateDataChannel(req.ChannelOptions)
	case "send":
		switch {
		case req.Text != nil && req.Base64 == nil:
			return nil, p.Send(req.Label, []byte(*req.Text), false)
		case req.Base64 != nil && req.Text == nil:
			data, err := base64.StdEncoding.DecodeString(*req.Base64)
			if err != nil {
				return nil, err
			}
			return nil, p.Send(req.Label, data, true)
		}
		return nil, errBadPayload
	case "sendBulk":
		return nil, p.SendBulk(req.Label, req.Size, req.Count)
	case "echo":
		p.SetEcho(req.On)
		return nil, nil
	case "addTrack":
		var o peer.TrackOptions
		if err := json.Unmarshal(line, &o); err != nil {
			return nil, err
		}
		return nil, p.AddTrack(o)
	case "writeRtp":
		var o struct {
			TrackID string `json:"trackId"`
		}
		if err := json.Unmarshal(line, &o); err != nil {
			return nil, err
		}
		return nil, p.WriteRTP(o.TrackID, req.Packets)
	case "generateRtp":
		var g peer.Generator
		if err := json.Unmarshal(line, &g); err != nil {
			return nil, err
		}
		return nil, p.GenerateRTP(g)
	case "writeRtcp":
		if req.Base64 == nil {
			return nil, errBadPayload
		}
		raw, err := base64.StdEncoding.DecodeString(*req.Base64)
		if err != nil {
			return nil, err
		}
		return nil, p.WriteRTCP(raw)
	case "dropRtp":
		switch req.Direction {
		case "send", "recv":
			p.DropRTP(req.Direction == "send", req.Seq)
			return nil, nil
		}
		return nil, errBadDir
	case "blockIce":
		if req.Ms < 0 {
			return nil, errors.New("ms must not be negative")
		}
		p.BlockICE(time.Duration(req.Ms) * time.Millisecond)
		return nil, nil
	case "state":
		ice, conn := p.State()
		return reply{"ice": ice, "connection": conn}, nil
	case "close":
		return nil, p.Close()
	}
	return nil, errUnknownCmd
}

func (s *session) close() {
	if s.p != nil {
		_ = s.p.Close()
	}
}
