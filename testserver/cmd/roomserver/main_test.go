package main

import (
	"bytes"
	"context"
	"io"
	"net/http"
	"strings"
	"testing"
)

func envOf(m map[string]string) func(string) (string, bool) {
	return func(k string) (string, bool) {
		v, ok := m[k]
		return v, ok
	}
}

func tokenFor(t *testing.T, env map[string]string, args ...string) string {
	t.Helper()
	var out, errOut bytes.Buffer
	if code := run(context.Background(), append([]string{"token"}, args...), envOf(env), &out, &errOut); code != 0 {
		t.Fatalf("token exited %d: %s", code, errOut.String())
	}
	return strings.TrimSpace(out.String())
}

func validate(t *testing.T, signal, token string) (int, string) {
	t.Helper()
	req, _ := http.NewRequest(http.MethodGet, "http://"+signal+"/rtc/validate?protocol=12&auto_subscribe=0", nil)
	req.Header.Set("Authorization", "Bearer "+token)
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(body)
}

// A token minted by the token subcommand is accepted by a server with the same key pair; one
// signed with another secret gets 401 with a readable reason.
func TestMintedTokenAndBadToken(t *testing.T) {
	env := map[string]string{envKey: "devkey", envSecret: "server secret of some length"}
	ctx, cancel := context.WithCancel(context.Background())
	addrs := make(chan string, 1)
	done := make(chan error, 1)
	var out bytes.Buffer
	go func() {
		done <- serve(ctx, []string{"-addr", "127.0.0.1:0", "-control", "127.0.0.1:0"}, envOf(env), &out, io.Discard,
			func(signal, control string) { addrs <- signal })
	}()
	signal := <-addrs
	defer func() {
		cancel()
		if err := <-done; err != nil {
			t.Errorf("serve: %v", err)
		}
		if strings.Contains(out.String(), env[envSecret]) {
			t.Errorf("a secret from the environment was printed: %q", out.String())
		}
	}()

	good := tokenFor(t, env, "-identity", "alice", "-room", "r1")
	if status, body := validate(t, signal, good); status != 200 || body != "success" {
		t.Fatalf("minted token: %d %q", status, body)
	}
	bad := tokenFor(t, map[string]string{envKey: "devkey", envSecret: "some other secret"}, "-identity", "alice", "-room", "r1")
	if status, body := validate(t, signal, bad); status != 401 || body != "invalid token: access token signature does not match\n" {
		t.Fatalf("bad token: %d %q", status, body)
	}
}

func TestServeRefusesNonLoopbackAndHalfKeys(t *testing.T) {
	cases := []struct {
		name string
		args []string
		env  map[string]string
		want string
	}{
		{"public address", []string{"-addr", "0.0.0.0:0"}, nil, "is not a loopback address"},
		{"host name", []string{"-addr", "localhost:0"}, nil, "is not a loopback address"},
		{"secret without key", []string{"-addr", "127.0.0.1:0"}, map[string]string{envSecret: "s"}, "no API key"},
		{"key without secret", []string{"-addr", "127.0.0.1:0", "-api-key", "k"}, nil, "without " + envSecret},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var errOut bytes.Buffer
			code := run(context.Background(), append([]string{"serve"}, c.args...), envOf(c.env), io.Discard, &errOut)
			if code != 1 || !strings.Contains(errOut.String(), c.want) {
				t.Fatalf("exit %d, stderr %q; want 1 and %q", code, errOut.String(), c.want)
			}
		})
	}
}

func TestGeneratedKeyPairIsPrinted(t *testing.T) {
	ctx, cancel := context.WithCancel(context.Background())
	var out bytes.Buffer
	done := make(chan error, 1)
	go func() {
		done <- serve(ctx, []string{"-addr", "127.0.0.1:0", "-control", "127.0.0.1:0"}, envOf(nil), &out, io.Discard,
			func(string, string) { cancel() })
	}()
	if err := <-done; err != nil {
		t.Fatal(err)
	}
	text := out.String()
	if !strings.Contains(text, "api-key AK") || !strings.Contains(text, "api-secret ") {
		t.Fatalf("startup output %q lacks the generated key pair", text)
	}
}
