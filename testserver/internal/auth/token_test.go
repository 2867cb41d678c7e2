package auth

import (
	"encoding/base64"
	"errors"
	"strings"
	"testing"
	"time"
)

var (
	testSecret = []byte("0123456789abcdef0123456789abcdef")
	testNow    = time.Unix(1_800_000_000, 0)
)

func secrets(key string) ([]byte, bool) {
	if key == "key1" {
		return testSecret, true
	}
	return nil, false
}

func mint(t *testing.T, key string, secret []byte, edit func(*Claims)) string {
	t.Helper()
	c := JoinToken("alice", "Alice", "room1", testNow, time.Hour)
	if edit != nil {
		edit(&c)
	}
	tok, err := Mint(key, secret, c)
	if err != nil {
		t.Fatal(err)
	}
	return tok
}

// reheader replaces a token's header, keeping its payload and signature.
func reheader(tok, headerJSON string) string {
	parts := strings.Split(tok, ".")
	parts[0] = base64.RawURLEncoding.EncodeToString([]byte(headerJSON))
	return strings.Join(parts, ".")
}

func TestVerify(t *testing.T) {
	good := mint(t, "key1", testSecret, nil)
	cases := []struct {
		name  string
		token string
		now   time.Time
		want  error
	}{
		{"valid", good, testNow, nil},
		{"valid within leeway before nbf", good, testNow.Add(-5 * time.Second), nil},
		{"empty", "", testNow, ErrMissing},
		{"two parts", "a.b", testNow, ErrMalformed},
		{"garbage", "a.b.c", testNow, ErrMalformed},
		{"alg none", reheader(good, `{"alg":"none","typ":"JWT"}`), testNow, ErrAlgorithm},
		{"alg HS512", reheader(good, `{"alg":"HS512","typ":"JWT"}`), testNow, ErrAlgorithm},
		{"wrong secret", mint(t, "key1", []byte("other secret"), nil), testNow, ErrSignature},
		{"truncated signature", good[:len(good)-2], testNow, ErrSignature},
		{"unknown key", mint(t, "key2", testSecret, nil), testNow, ErrUnknownKey},
		{"expired", good, testNow.Add(2 * time.Hour), ErrExpired},
		{"no expiry", mint(t, "key1", testSecret, func(c *Claims) { c.Expires = 0 }), testNow, ErrExpired},
		{"not yet valid", good, testNow.Add(-time.Minute), ErrNotYetValid},
		{"no identity", mint(t, "key1", testSecret, func(c *Claims) { c.Identity = "" }), testNow, ErrNoIdentity},
		{"no join", mint(t, "key1", testSecret, func(c *Claims) { c.Room.Join = false }), testNow, ErrNoJoin},
		{"no room", mint(t, "key1", testSecret, func(c *Claims) { c.Room.Room = "" }), testNow, ErrNoJoin},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			claims, err := Verify(c.token, secrets, c.now)
			if !errors.Is(err, c.want) {
				t.Fatalf("Verify = %v, want %v", err, c.want)
			}
			if err == nil && (claims.Identity != "alice" || claims.Name != "Alice" || claims.Room.Room != "room1" || claims.Issuer != "key1") {
				t.Fatalf("unexpected claims %+v", claims)
			}
		})
	}
}

func TestBearerToken(t *testing.T) {
	cases := []struct {
		header, want string
		err          error
	}{
		{"Bearer abc.def.ghi", "abc.def.ghi", nil},
		{"bearer  abc", "abc", nil},
		{"", "", ErrMissing},
		{"Basic dXNlcjpwYXNz", "", ErrMalformed},
		{"Bear", "", ErrMalformed},
	}
	for _, c := range cases {
		got, err := BearerToken(c.header)
		if got != c.want || !errors.Is(err, c.err) {
			t.Errorf("BearerToken(%q) = %q, %v; want %q, %v", c.header, got, err, c.want, c.err)
		}
	}
}

func TestNewKeyPairIsRandom(t *testing.T) {
	k1, s1, err := NewKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	k2, s2, err := NewKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	if k1 == k2 || s1 == s2 || len(s1) < 40 {
		t.Fatalf("key pairs not random enough: %q/%q %q/%q", k1, s1, k2, s2)
	}
}
