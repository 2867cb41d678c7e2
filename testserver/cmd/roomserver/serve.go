package main

import (
	"context"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"strings"
	"time"

	"tavrin/testserver/internal/auth"
	"tavrin/testserver/internal/roomserver"
	pb "tavrin/testserver/signalpb"
)

type stringList []string

func (l *stringList) String() string     { return strings.Join(*l, ",") }
func (l *stringList) Set(v string) error { *l = append(*l, v); return nil }

// listenLoopback listens on addr, which must name a loopback address.
func listenLoopback(addr string) (net.Listener, error) {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, err
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		return nil, fmt.Errorf("%s is not a loopback address", addr)
	}
	return net.Listen("tcp", addr)
}

// keys finds the API key pair; generated is true when it was made for this run.
func keys(flagKey string, env func(string) (string, bool)) (key, secret string, generated bool, err error) {
	secret, _ = env(envSecret)
	key = flagKey
	if key == "" {
		key, _ = env(envKey)
	}
	if secret != "" {
		if key == "" {
			return "", "", false, fmt.Errorf("%s is set but no API key is given", envSecret)
		}
		return key, secret, false, nil
	}
	if key != "" {
		return "", "", false, fmt.Errorf("API key %q given without %s", key, envSecret)
	}
	key, secret, err = auth.NewKeyPair()
	return key, secret, true, err
}

// serve runs the server until ctx ends. ready, when set, gets the bound addresses.
func serve(ctx context.Context, args []string, env func(string) (string, bool), stdout, stderr io.Writer,
	ready func(signal, control string)) error {
	fs := flag.NewFlagSet("serve", flag.ContinueOnError)
	fs.SetOutput(stderr)
	addr := fs.String("addr", "127.0.0.1:7880", "signalling address (loopback)")
	controlAddr := fs.String("control", "127.0.0.1:7881", "control interface address (loopback)")
	apiKey := fs.String("api-key", "", "API key (default "+envKey+")")
	recordDir := fs.String("record-dir", "", "directory for Ogg Opus files and packet logs of published tracks")
	var iceServers stringList
	fs.Var(&iceServers, "ice-server", "ICE server URL announced to clients (repeatable)")
	if err := fs.Parse(args); err != nil {
		return err
	}
	key, secret, generated, err := keys(*apiKey, env)
	if err != nil {
		return err
	}
	cfg := roomserver.Config{APIKey: key, APISecret: []byte(secret), Log: log.New(stderr, "roomserver: ", log.LstdFlags), RecordDir: *recordDir}
	for _, u := range iceServers {
		cfg.ICEServers = append(cfg.ICEServers, &pb.ICEServer{Urls: []string{u}})
	}
	srv, err := roomserver.New(cfg)
	if err != nil {
		return err
	}
	sigLn, err := listenLoopback(*addr)
	if err != nil {
		return err
	}
	ctlLn, err := listenLoopback(*controlAddr)
	if err != nil {
		sigLn.Close()
		return err
	}
	fmt.Fprintf(stdout, "signal ws://%s\ncontrol http://%s\napi-key %s\n", sigLn.Addr(), ctlLn.Addr(), key)
	if generated {
		fmt.Fprintf(stdout, "api-secret %s (development key pair made for this run)\n", secret)
	}
	if ready != nil {
		ready(sigLn.Addr().String(), ctlLn.Addr().String())
	}
	servers := []*http.Server{
		{Handler: srv.SignalHandler(), ReadHeaderTimeout: 10 * time.Second},
		{Handler: srv.ControlHandler(), ReadHeaderTimeout: 10 * time.Second},
	}
	errs := make(chan error, 2)
	for i, ln := range []net.Listener{sigLn, ctlLn} {
		go func(s *http.Server, ln net.Listener) { errs <- s.Serve(ln) }(servers[i], ln)
	}
	select {
	case <-ctx.Done():
	case err = <-errs:
	}
	srv.Close()
	shutdown, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	for _, s := range servers {
		_ = s.Shutdown(shutdown)
	}
	if err != nil && !errors.Is(err, http.ErrServerClosed) {
		return err
	}
	return nil
}

// mintToken prints a join token.
func mintToken(args []string, env func(string) (string, bool), stdout, stderr io.Writer) error {
	fs := flag.NewFlagSet("token", flag.ContinueOnError)
	fs.SetOutput(stderr)
	identity := fs.String("identity", "", "participant identity (required)")
	room := fs.String("room", "", "room name (required)")
	name := fs.String("name", "", "participant name")
	ttl := fs.Duration("ttl", time.Hour, "validity")
	apiKey := fs.String("api-key", "", "API key (default "+envKey+")")
	if err := fs.Parse(args); err != nil {
		return err
	}
	if *identity == "" || *room == "" {
		return errors.New("token needs -identity and -room")
	}
	key := *apiKey
	if key == "" {
		key, _ = env(envKey)
	}
	secret, _ := env(envSecret)
	if key == "" || secret == "" {
		return fmt.Errorf("token needs an API key and %s", envSecret)
	}
	tok, err := auth.Mint(key, []byte(secret), auth.JoinToken(*identity, *name, *room, time.Now(), *ttl))
	if err != nil {
		return err
	}
	fmt.Fprintln(stdout, tok)
	return nil
}
