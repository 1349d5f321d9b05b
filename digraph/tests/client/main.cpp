// A client of the installed library: both interfaces, the ready instances and
// an object of its own.
#include <digraph/NullEdgeType.h>
#include <digraph/POEdgeType.h>

int main() {
  using NullEdgeType::EdgeValue;
  if (NullEdgeType::cyclesOK->plus(EdgeValue::Unconnected, EdgeValue::Connected) != EdgeValue::Connected)
    return 1;
  if (NullEdgeType::noCycles->closure(EdgeValue::Connected) != EdgeValue::Invalid) return 2;
  POEdgeType::CSR own;
  POEdgeType::CSRPublic* const po = own.init();
  if (po->zero != POEdgeType::csr->zero) return 3;
  if (po->times(POEdgeType::EdgeValue::Less, POEdgeType::EdgeValue::Equal) != POEdgeType::EdgeValue::Less)
    return 4;
  return 0;
}
