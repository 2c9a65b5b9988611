/*
 * Replays one stretch's scan result into the vertex list: points first, then a failure, then the
 * state left for the next stretch. Calls must follow the drawing's order, since state_ and the
 * list carry over between them. Points go through takeByVerdict until one has no key or goSlow is
 * called, and through the list's takePoint from then on.
 */
#include "drawing/point_taking.h"

#include "drawing/dxf_vertex_list.h"
#include "drawing/zero_range_dedup.h"

bool PointTaking::take(const DxfChunkResult& r, const Stretch* chunk, uint64_t c) {
  DxfVertexList& l = *list_;
  DxfState* st = &state_;
  size_t partial = 0;
  size_t kept = 0;
  // Counts partials up to a point before it is taken: with partialAt {0, 2} and a read ending at
  // point 1, only the first counts.
  auto notePartials = [&](size_t upTo) {
    for (; partial < r.partialAt.size() && r.partialAt[partial] <= upTo; ++partial) {
      ++l.partial_->total;
      if (kept < r.partials.size() && l.partial_->first.size() < PartialNumbers::MAX_KEPT) {
        const DxfPartial& p = r.partials[kept];
        l.partial_->first.push_back(PartialNumber{p.line, p.code, p.text, p.used});
      }
      ++kept;
    }
  };
  for (size_t i = 0; i < r.points.size(); ++i) {
    if (l.partial_) notePartials(i);
    const DxfPoint& p = r.points[i];
    Vertex3 v = p.v;
    if (p.open & DxfPoint::OPEN_X) v.x = st->x;
    if (p.open & DxfPoint::OPEN_Y) v.y = st->y;
    int line = p.line;
    if ((p.open & DxfPoint::OPEN_BEGAN) && st->began != 0) line = st->began;
    // Asked anew for each point, as takeByVerdict can switch ways mid-stretch. Without a chunk the
    // id is c << 32, just below idOf(c, 0).
    if (!(usesVerdicts()
              ? takeByVerdict(v, line, chunk ? chunk->seen[i] : uint8_t(Stretch::SEEN_OPEN),
                              chunk ? ZeroRangeDedup::idOf(c, i) : c << 32)
              : l.takePoint(v, line))) {
      return false;
    }
  }
  if (l.partial_) notePartials(r.points.size());
  if (r.bad) {
    l.failureLine_ = r.badLine;
    l.badCode_ = r.badCode;
    l.badText_ = r.badText;
    l.count_ = DxfVertexList::DXF_BAD_VALUE;
    return false;
  }
  if (r.codeSet) st->code = r.code;
  if (r.xSet) st->x = r.x;
  if (r.ySet) st->y = r.y;
  // A stretch without a Z keeps the earlier first line, unless none was set (0).
  if (r.zSeen || st->began == 0) st->began = r.began;
  st->inEntities = r.inEntities;
  st->sectionOpened = r.sectionOpened;
  return true;
}

// Returns false when the list is then full.
bool PointTaking::takeByVerdict(const Vertex3& v, int line, uint8_t seen, uint64_t id) {
  DxfVertexList& l = *list_;
  switch (dedup_->isNew(v, seen, id)) {
    case ZeroRangeDedup::REPEAT: return l.takeKnown(v, line, false);
    case ZeroRangeDedup::NEW: return l.takeKnown(v, line, true);
    case ZeroRangeDedup::NO_KEY: break;
  }
  goSlow();
  return l.takePoint(v, line);
}

void PointTaking::goSlow() {
  slow_ = true;
  list_->rebuildGrid();
}
