// Package auth mints and checks room access tokens: JSON Web Tokens signed with HMAC-SHA256
// under an API secret, whose issuer names the API key. A token carries the participant's
// identity (sub), an optional display name, and a grant to join one room.
package auth

import (
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"errors"
	"fmt"
	"strings"
	"time"
)

// Grant is what a token allows.
type Grant struct {
	Room string `json:"name"`
	Join bool   `json:"join"`
}

// Claims are the claims of an access token.
type Claims struct {
	Issuer    string `json:"iss"`
	Identity  string `json:"sub"`
	Name      string `json:"name,omitempty"`
	NotBefore int64  `json:"nbf"`
	Expires   int64  `json:"exp"`
	ID        string `json:"jti,omitempty"`
	Room      Grant  `json:"room"`
}

// Leeway tolerates clock differences when checking nbf and exp.
const Leeway = 10 * time.Second

var (
	ErrMissing     = errors.New("missing access token")
	ErrMalformed   = errors.New("malformed access token")
	ErrAlgorithm   = errors.New("access token is not signed with HS256")
	ErrUnknownKey  = errors.New("access token names an unknown API key")
	ErrSignature   = errors.New("access token signature does not match")
	ErrExpired     = errors.New("access token has expired")
	ErrNotYetValid = errors.New("access token is not valid yet")
	ErrNoIdentity  = errors.New("access token has no identity")
	ErrNoJoin      = errors.New("access token does not grant joining a room")
)

var header = base64.RawURLEncoding.EncodeToString([]byte(`{"alg":"HS256","typ":"JWT"}`))

func sign(secret []byte, signingInput string) string {
	mac := hmac.New(sha256.New, secret)
	mac.Write([]byte(signingInput))
	return base64.RawURLEncoding.EncodeToString(mac.Sum(nil))
}

// Mint signs claims under the given key and secret. Issuer is set to the key.
func Mint(apiKey string, secret []byte, c Claims) (string, error) {
	if len(secret) == 0 {
		return "", errors.New("empty API secret")
	}
	c.Issuer = apiKey
	if c.ID == "" {
		var b [9]byte
		if _, err := rand.Read(b[:]); err != nil {
			return "", err
		}
		c.ID = base64.RawURLEncoding.EncodeToString(b[:])
	}
	payload, err := json.Marshal(c)
	if err != nil {
		return "", err
	}
	input := header + "." + base64.RawURLEncoding.EncodeToString(payload)
	return input + "." + sign(secret, input), nil
}

// JoinToken makes the claims of a token that lets identity join room for ttl from now.
func JoinToken(identity, name, room string, now time.Time, ttl time.Duration) Claims {
	return Claims{
		Identity:  identity,
		Name:      name,
		NotBefore: now.Unix(),
		Expires:   now.Add(ttl).Unix(),
		Room:      Grant{Room: room, Join: true},
	}
}

// Secrets finds the secret of an API key; ok is false for an unknown key.
type Secrets func(apiKey string) (secret []byte, ok bool)

// Verify checks a token's form, algorithm, signature, validity period and join grant, and
// returns its claims.
func Verify(token string, secrets Secrets, now time.Time) (Claims, error) {
	var c Claims
	if token == "" {
		return c, ErrMissing
	}
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		return c, ErrMalformed
	}
	rawHeader, err := base64.RawURLEncoding.DecodeString(parts[0])
	if err != nil {
		return c, ErrMalformed
	}
	var h struct {
		Alg string `json:"alg"`
	}
	if err := json.Unmarshal(rawHeader, &h); err != nil {
		return c, ErrMalformed
	}
	if h.Alg != "HS256" {
		return c, ErrAlgorithm
	}
	rawClaims, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		return c, ErrMalformed
	}
	if err := json.Unmarshal(rawClaims, &c); err != nil {
		return Claims{}, ErrMalformed
	}
	secret, ok := secrets(c.Issuer)
	if !ok {
		return Claims{}, ErrUnknownKey
	}
	want := sign(secret, parts[0]+"."+parts[1])
	if !hmac.Equal([]byte(want), []byte(parts[2])) {
		return Claims{}, ErrSignature
	}
	switch {
	case c.Expires == 0 || now.After(time.Unix(c.Expires, 0).Add(Leeway)):
		return c, ErrExpired
	case now.Add(Leeway).Before(time.Unix(c.NotBefore, 0)):
		return c, ErrNotYetValid
	case c.Identity == "":
		return c, ErrNoIdentity
	case !c.Room.Join || c.Room.Room == "":
		return c, ErrNoJoin
	}
	return c, nil
}

// BearerToken returns the token of an "Authorization: Bearer <token>" header value.
func BearerToken(authorization string) (string, error) {
	if authorization == "" {
		return "", ErrMissing
	}
	const prefix = "bearer "
	if len(authorization) < len(prefix) || !strings.EqualFold(authorization[:len(prefix)], prefix) {
		return "", fmt.Errorf("%w: authorization is not a bearer token", ErrMalformed)
	}
	return strings.TrimSpace(authorization[len(prefix):]), nil
}

// NewKeyPair makes a random API key and secret.
func NewKeyPair() (apiKey, secret string, err error) {
	var k [8]byte
	var s [32]byte
	if _, err := rand.Read(k[:]); err != nil {
		return "", "", err
	}
	if _, err := rand.Read(s[:]); err != nil {
		return "", "", err
	}
	return "AK" + base64.RawURLEncoding.EncodeToString(k[:]), base64.RawURLEncoding.EncodeToString(s[:]), nil
}
