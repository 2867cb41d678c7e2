package roomserver

import (
	"crypto/rand"
	"math/big"
	"sort"
	"sync"
	"time"

	"google.golang.org/protobuf/proto"

	pb "tavrin/testserver/signalpb"
)

const sidAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

// NewSID makes a server ID: the prefix ("RM_", "PA_", "TR_") and 12 random characters.
func NewSID(prefix string) string {
	b := make([]byte, 12)
	max := big.NewInt(int64(len(sidAlphabet)))
	for i := range b {
		n, err := rand.Int(rand.Reader, max)
		if err != nil {
			panic("crypto/rand failed: " + err.Error())
		}
		b[i] = sidAlphabet[n.Int64()]
	}
	return prefix + string(b)
}

// participant is the server's record of one participant.
type participant struct {
	info  *pb.ParticipantInfo // guarded by the registry's lock; replaced, never changed in place
	sess  *session            // the current signalling connection, nil while there is none
	media *media              // the participant's peer connections
}

type room struct {
	info         *pb.Room
	participants map[string]*participant // by identity
}

// registry holds every room. One lock guards everything below it.
type registry struct {
	mu    sync.Mutex
	rooms map[string]*room // by name
}

func newRegistry() *registry { return &registry{rooms: map[string]*room{}} }

// join creates the room if needed and a participant for identity. A participant with the same
// identity that is still connected is replaced; its session is returned so that the caller
// can tell it to leave.
func (r *registry) join(roomName, identity, name string, now time.Time, s *session, m *media) (
	rm *pb.Room, self *pb.ParticipantInfo, others []*pb.ParticipantInfo, replaced *participant) {
	r.mu.Lock()
	defer r.mu.Unlock()
	rmRec := r.rooms[roomName]
	if rmRec == nil {
		rmRec = &room{
			info: &pb.Room{
				Sid: NewSID("RM_"), Name: roomName,
				CreationTime: now.Unix(), CreationTimeMs: now.UnixMilli(),
			},
			participants: map[string]*participant{},
		}
		r.rooms[roomName] = rmRec
	}
	replaced = rmRec.participants[identity]
	info := &pb.ParticipantInfo{
		Sid: NewSID("PA_"), Identity: identity, Name: name, State: pb.ParticipantInfo_JOINED,
		JoinedAt: now.Unix(), JoinedAtMs: now.UnixMilli(), Version: 1,
		Permission: &pb.ParticipantPermission{CanSubscribe: true, CanPublish: true, CanPublishData: true, CanUpdateMetadata: true},
	}
	rmRec.participants[identity] = &participant{info: info, sess: s, media: m}
	for id, p := range rmRec.participants {
		if id != identity {
			others = append(others, proto.Clone(p.info).(*pb.ParticipantInfo))
		}
	}
	sort.Slice(others, func(i, j int) bool { return others[i].Identity < others[j].Identity })
	rmRec.info.NumParticipants = uint32(len(rmRec.participants))
	return proto.Clone(rmRec.info).(*pb.Room), proto.Clone(info).(*pb.ParticipantInfo), others, replaced
}

// resume attaches a new session to the participant with the given SID in a room, if that
// participant is known and its identity matches.
func (r *registry) resume(roomName, identity, sid string, s *session) (*media, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	rmRec := r.rooms[roomName]
	if rmRec == nil {
		return nil, false
	}
	p := rmRec.participants[identity]
	if p == nil || p.info.Sid != sid {
		return nil, false
	}
	p.sess = s
	return p.media, true
}

// update applies edit to a copy of the participant's record, bumps its version and stores it.
func (r *registry) update(roomName, identity string, edit func(*pb.ParticipantInfo)) (*pb.ParticipantInfo, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	rmRec := r.rooms[roomName]
	if rmRec == nil || rmRec.participants[identity] == nil {
		return nil, false
	}
	p := rmRec.participants[identity]
	info := proto.Clone(p.info).(*pb.ParticipantInfo)
	edit(info)
	info.Version++
	p.info = info
	return proto.Clone(info).(*pb.ParticipantInfo), true
}

// leave removes the participant if s is still its session, and returns its media to close
// and its last record, marked disconnected.
func (r *registry) leave(roomName, identity string, s *session) (*media, *pb.ParticipantInfo, bool) {
	r.mu.Lock()
	defer r.mu.Unlock()
	rmRec := r.rooms[roomName]
	if rmRec == nil {
		return nil, nil, false
	}
	p := rmRec.participants[identity]
	if p == nil || p.sess != s {
		return nil, nil, false
	}
	delete(rmRec.participants, identity)
	rmRec.info.NumParticipants = uint32(len(rmRec.participants))
	info := proto.Clone(p.info).(*pb.ParticipantInfo)
	info.State = pb.ParticipantInfo_DISCONNECTED
	info.Version++
	return p.media, info, true
}

// sessionsExcept returns the connected sessions of a room's participants other than identity.
func (r *registry) sessionsExcept(roomName, identity string) []*session {
	r.mu.Lock()
	defer r.mu.Unlock()
	rmRec := r.rooms[roomName]
	if rmRec == nil {
		return nil
	}
	var out []*session
	for id, p := range rmRec.participants {
		if id != identity && p.sess != nil {
			out = append(out, p.sess)
		}
	}
	return out
}

// mediaOf returns a participant's media, or nil.
func (r *registry) mediaOf(roomName, identity string) *media {
	r.mu.Lock()
	defer r.mu.Unlock()
	if rmRec := r.rooms[roomName]; rmRec != nil {
		if p := rmRec.participants[identity]; p != nil {
			return p.media
		}
	}
	return nil
}

// others returns the media of the room's other participants, limited to the given identities
// when there are any.
func (r *registry) others(roomName, identity string, only []string) []*media {
	r.mu.Lock()
	defer r.mu.Unlock()
	rmRec := r.rooms[roomName]
	if rmRec == nil {
		return nil
	}
	var out []*media
	for id, p := range rmRec.participants {
		if id == identity || p.media == nil {
			continue
		}
		if len(only) > 0 && !contains(only, id) {
			continue
		}
		out = append(out, p.media)
	}
	return out
}

func contains(list []string, v string) bool {
	for _, x := range list {
		if x == v {
			return true
		}
	}
	return false
}

// allMedia returns every participant's media, for shutdown.
func (r *registry) allMedia() []*media {
	r.mu.Lock()
	defer r.mu.Unlock()
	var out []*media
	for _, rmRec := range r.rooms {
		for _, p := range rmRec.participants {
			if p.media != nil {
				out = append(out, p.media)
			}
		}
	}
	return out
}

// detach clears the participant's session if it is s, keeping the participant for a resume.
func (r *registry) detach(roomName, identity string, s *session) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if rmRec := r.rooms[roomName]; rmRec != nil {
		if p := rmRec.participants[identity]; p != nil && p.sess == s {
			p.sess = nil
		}
	}
}

// session returns the current signalling session of a participant, or nil.
func (r *registry) session(roomName, identity string) *session {
	r.mu.Lock()
	defer r.mu.Unlock()
	if rmRec := r.rooms[roomName]; rmRec != nil {
		if p := rmRec.participants[identity]; p != nil {
			return p.sess
		}
	}
	return nil
}

// RoomView is a room as the control interface shows it.
type RoomView struct {
	SID          string            `json:"sid"`
	Name         string            `json:"name"`
	Participants []ParticipantView `json:"participants"`
}

// ParticipantView is a participant as the control interface shows it.
type ParticipantView struct {
	SID       string            `json:"sid"`
	Identity  string            `json:"identity"`
	Name      string            `json:"name"`
	Metadata  string            `json:"metadata"`
	Attrs     map[string]string `json:"attributes,omitempty"`
	Version   uint32            `json:"version"`
	Connected bool              `json:"connected"`
}

func (r *registry) view() []RoomView {
	r.mu.Lock()
	defer r.mu.Unlock()
	out := []RoomView{}
	for _, rm := range r.rooms {
		v := RoomView{SID: rm.info.Sid, Name: rm.info.Name, Participants: []ParticipantView{}}
		for _, p := range rm.participants {
			v.Participants = append(v.Participants, ParticipantView{
				SID: p.info.Sid, Identity: p.info.Identity, Name: p.info.Name, Metadata: p.info.Metadata,
				Attrs: p.info.Attributes, Version: p.info.Version, Connected: p.sess != nil,
			})
		}
		sort.Slice(v.Participants, func(i, j int) bool { return v.Participants[i].Identity < v.Participants[j].Identity })
		out = append(out, v)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Name < out[j].Name })
	return out
}
