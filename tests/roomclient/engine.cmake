tavrin_add_gtest(NAME roomclient_pctransport_test
  SOURCES pctransport_test.cpp
  LIBS tavrin_roomclient tavrin_test_roomserver
  LABELS tsan
  TIMEOUT 120)

tavrin_add_gtest(NAME roomclient_engine_test
  SOURCES engine_test.cpp
  LIBS tavrin_roomclient tavrin_test_roomserver
  LABELS tsan
  TIMEOUT 300)
