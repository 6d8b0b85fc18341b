// Brings a plot's series from the list drawn to the list wanted by removing and inserting series,
// so that a lap joining the comparison adds its own series and leaves the others as they are.
// Series are told apart by an id (key and colour); the plot's first series is its x axis.
export interface SeriesHost<Options> {
  addSeries(options: Options, index: number): void;
  delSeries(index: number): void;
}

// False, with the plot untouched, when the series kept would change order.
export function updateSeries<Options>(plot: SeriesHost<Options>, drawn: readonly string[], wanted: readonly string[], options: (index: number) => Options): boolean {
  const stay = new Set(wanted);
  const kept = drawn.filter((id) => stay.has(id));
  let k = 0;
  for (const id of wanted) if (k < kept.length && kept[k] === id) k++;
  if (k < kept.length) return false;
  for (let i = drawn.length - 1; i >= 0; i--) if (!stay.has(drawn[i])) plot.delSeries(i + 1);
  k = 0;
  wanted.forEach((id, j) => {
    if (k < kept.length && kept[k] === id) k++;
    else plot.addSeries(options(j), j + 1);
  });
  return true;
}
