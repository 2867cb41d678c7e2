// Command roomserver is the local room server for tests and development. It listens on
// loopback only.
//
//	roomserver [serve] [-addr 127.0.0.1:7880] [-control 127.0.0.1:7881] [-api-key KEY]
//	                   [-ice-server URL]... [-record-dir DIR]
//	roomserver token -identity ID -room ROOM [-name NAME] [-ttl 1h] [-api-key KEY]
//
// The API secret comes from the environment variable TAVRIN_ROOMSERVER_API_SECRET and the key
// from -api-key or TAVRIN_ROOMSERVER_API_KEY. When serve finds no secret it makes a random
// development key pair for this run and prints both, so that tokens can be minted for it;
// a secret taken from the environment is never printed. serve prints its addresses as lines
// "signal ws://HOST:PORT" and "control http://HOST:PORT" and runs until it gets SIGINT or
// SIGTERM. token prints one join token.
package main

import (
	"context"
	"fmt"
	"io"
	"os"
	"os/signal"
	"syscall"
)

const (
	envSecret = "TAVRIN_ROOMSERVER_API_SECRET"
	envKey    = "TAVRIN_ROOMSERVER_API_KEY"
)

func main() {
	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	os.Exit(run(ctx, os.Args[1:], os.LookupEnv, os.Stdout, os.Stderr))
}

// run dispatches to a subcommand and returns the exit code.
func run(ctx context.Context, args []string, env func(string) (string, bool), stdout, stderr io.Writer) int {
	cmd := "serve"
	if len(args) > 0 && (args[0] == "serve" || args[0] == "token") {
		cmd, args = args[0], args[1:]
	}
	var err error
	switch cmd {
	case "serve":
		err = serve(ctx, args, env, stdout, stderr, nil)
	case "token":
		err = mintToken(args, env, stdout, stderr)
	}
	if err != nil {
		fmt.Fprintln(stderr, "roomserver:", err)
		return 1
	}
	return 0
}
