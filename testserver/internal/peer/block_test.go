package peer

import (
	"testing"
	"time"
)

func TestBlockerDropsDuringABlockAndAtTheLossRate(t *testing.T) {
	b := NewBlocker()
	count := func() int {
		n := 0
		for i := 0; i < 1000; i++ {
			if b.drop() {
				n++
			}
		}
		return n
	}
	if n := count(); n != 0 {
		t.Fatalf("a new blocker dropped %d of 1000", n)
	}
	b.SetLoss(0.05)
	if n := count(); n < 20 || n > 90 {
		t.Fatalf("5%% loss dropped %d of 1000", n)
	}
	b.SetLoss(0)
	b.Block(time.Hour)
	if n := count(); n != 1000 {
		t.Fatalf("a block let %d of 1000 through", 1000-n)
	}
	b.Block(0)
	if n := count(); n != 0 {
		t.Fatalf("a lifted block dropped %d of 1000", n)
	}
}
